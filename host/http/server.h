// The host's HTTP/1.1 server: one task per connection, the timeouts and
// limits below, and a close that drops everything at once. Each worker
// thread runs its own event loop, and a connection lives on one of them
// from accept to close, so nothing of a connection is ever shared between
// threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/handler.h"

namespace revazov {

struct ServerLimits {
  std::chrono::milliseconds readTimeout{5000};    // whole request, from its first byte
  std::chrono::milliseconds headerTimeout{3000};  // headers not complete by then: dropped
  std::chrono::milliseconds writeTimeout{45000};
  std::chrono::milliseconds idleTimeout{20000};   // between requests on one connection
  std::size_t maxHeaderBytes = 8192;              // answered 431 past this plus a margin
  // The bound is the fields'; the margin is room for the request line, so
  // that a long target does not eat into what the fields may take.
  static constexpr std::size_t headerMargin = 4096;
  // The parser keeps only the few fields the gate reads, so a field costs
  // no memory, but the byte limit alone would let some 3,000 empty ones be
  // parsed. Browsers send about 20; past 100, as common servers bound them,
  // the head is answered 431.
  std::size_t maxHeaderFields = 100;
  // What a body may take on the wire beyond the limit the handler reads it
  // with: chunk sizes, extensions and trailers. Past it the read fails as
  // too large, so a whole request is bounded in bytes.
  std::size_t bodyFramingBytes = 4096;
  // From the request line up to and including the empty line after the fields.
  std::size_t headerBlockLimit() const { return maxHeaderBytes + headerMargin; }
};

// Sends reply bytes that lie in a file (the executable's, which carries the
// served tree) from that file rather than from memory: the kernel then
// takes them from its page cache with no copy. Unset: from memory.
struct FileSender {
  // The file offset of bytes in memory; -1 when they are not in the file.
  std::function<std::int64_t(void const* bytes, std::size_t size)> offsetOf;
  // Up to count bytes from offset to a non-blocking socket: the bytes sent,
  // 0 when it would block, -1 on failure.
  std::function<std::int64_t(std::uintptr_t socket, std::int64_t offset, std::size_t count)> send;
};

// Opens an IPv4 listener on 127.0.0.1 with a port the system picks. guard
// runs on the socket before it is bound; no address reuse is ever asked for,
// so no other process can bind the same port. Returns an empty string on
// success, otherwise a diagnostic.
std::string openListener(boost::asio::ip::tcp::acceptor& listener,
                         std::function<std::string(std::uintptr_t)> const& guard);

class Server {
 public:
  Server(boost::asio::ip::tcp::acceptor listener, Handler handler, ServerLimits limits = {}, FileSender files = {});
  ~Server();
  Server(Server const&) = delete;
  Server& operator=(Server const&) = delete;

  // Serves on the calling thread and threads - 1 more until the server is
  // closed (returns closed = true) or accepting fails for good (false, with
  // the error). Returns once every connection task has ended, so an action
  // under way has finished; the close cancels every operation of every
  // connection, so none can keep it waiting on a peer.
  struct Ended {
    bool closed = false;
    std::string error;
  };
  Ended serve(unsigned threads);

  // Stops the listener and drops every open connection. Safe from any
  // thread, at any time, any number of times, also before serve().
  void close();

  std::uint16_t port() const { return port_; }

 private:
  struct Worker;
  class Connection;  // one connection's requests and replies, in connection.cc
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> session(Worker& worker, boost::asio::ip::tcp::socket socket);
  void fail(std::string error);
  // Whether requests may still be acted on: not once the server is closed
  // or an exit has been accepted.
  bool acting() const { return !closed_ && !exited_; }

  boost::asio::io_context& context_;  // the listener's; also the first worker's
  boost::asio::ip::tcp::acceptor listener_;
  Handler handler_;
  ServerLimits limits_;
  FileSender files_;
  std::uint16_t port_ = 0;

  std::atomic<bool> closed_{false};
  std::atomic<bool> exited_{false};
  boost::asio::steady_timer acceptPause_;  // the back-off after a failed accept; the close cuts it short
  std::mutex lock_;  // guards workers_ (the vector, not what each worker holds), error_
  std::vector<std::unique_ptr<Worker>> workers_;
  std::string error_;
};

}  // namespace revazov
