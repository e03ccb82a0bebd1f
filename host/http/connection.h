// One connection of the server: its requests read within their limits in
// time and bytes, handed to the handler one at a time, and their replies
// written out. It lives on its worker's thread from accept to close.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/deadline.h"
#include "http/request-parser.h"
#include "http/server.h"

namespace revazov {

class Server::Connection {
 public:
  Connection(Server& server, boost::asio::ip::tcp::socket& socket);
  ~Connection();
  Connection(Connection const&) = delete;
  Connection& operator=(Connection const&) = delete;

  // Serves requests until either side ends the connection, then closes it.
  boost::asio::awaitable<void> run();

 private:
  using Parser = RequestParser;
  // How one exchange leaves the connection: ready for the next request;
  // ended by this side after a reply that got out (the peer's last bytes
  // are then drained, so the reply is not lost to a reset); or dropped.
  enum class End { next, afterReply, drop };
  enum class Head { whole, tooLarge, malformed, gone };

  // What the reply needs of its request. The parser, with the body and what
  // it kept of the head, is gone before the reply is written, which a peer
  // that does not read can stretch to the write limit.
  struct Received {
    std::string_view refusal;      // the layer's own reply, when it has one
    std::optional<Answer> answer;  // the handler's; with neither, the connection is dropped
    unsigned version = 11;
    bool keepAlive = false;  // as the request asked
    bool bodyRead = false;   // to its end, or there was none
    bool coded = false;      // it had a Transfer-Encoding
    bool headOnly = false;   // a reply to HEAD
  };

  // One request and its reply.
  boost::asio::awaitable<End> exchange();
  // The request read and handed to the handler, whose answer (none when it
  // faulted, which is logged) goes into got.
  boost::asio::awaitable<void> receive(Received& got);
  // How far the head has come: what the parser took of it, and its error
  // (need_more while it is not whole).
  struct HeadRead {
    boost::system::error_code error;
    std::size_t bytes = 0;
  };
  // Parses what the buffer holds. True when that settles the head: whole,
  // failed, or past its limit.
  bool parseBuffered(Parser& parser, HeadRead& read);
  Head headOutcome(HeadRead const& read) const;
  // Reads, within the head's time limit, until the head is settled.
  boost::asio::awaitable<Head> readHead(Parser& parser, HeadRead& read);
  // The parts of the head the handler reads, moved out of the parser (its
  // method's name, Host and the fields the gate reads). Returns the layer's
  // own refusal when the head is beyond what the parser checks: malformed,
  // or with a transfer coding not understood; empty otherwise.
  std::string_view describe(Parser& parser, Request& req) const;
  void logFault(std::string const& fault) const;
  boost::asio::awaitable<Body> readBody(Parser& parser, std::size_t limit);
  boost::asio::awaitable<End> writeFixed(std::string_view text);
  // True when the whole reply got out.
  boost::asio::awaitable<bool> writeReply(Reply& reply, bool headOnly);
  // What of wire the socket takes at once is cut off the front. True when
  // that was all of it, false when the send failed; empty while some is
  // left. Most replies leave so, without a task to wait in.
  std::optional<bool> sendNow(std::string_view& wire);
  boost::asio::awaitable<bool> writePrepared(std::string_view wire);
  // Smaller pieces go out from memory, gathered with the head.
  static constexpr std::size_t fileSendThreshold = 16 * 1024;
  // Pieces up to this size are copied after the head rather than sent as
  // buffers of their own: texts of a reply, small files and ranges.
  static constexpr std::size_t copiedPiece = 512;
  // The body after the head, which is in wire; the body may be cleared
  // once it is all in wire.
  boost::asio::awaitable<boost::system::error_code> writeBody(PiecesBody::value_type& body, std::string& wire);
  boost::asio::awaitable<void> drainBeforeClose();

  static Deadline::Clock::time_point now() { return Deadline::Clock::now(); }

  Server& server_;
  ServerLimits const& limits_;
  boost::asio::ip::tcp::socket& socket_;
  std::shared_ptr<Deadline> deadline_;
  boost::beast::flat_buffer buffer_;
  // Each reply's head, and the small pieces copied after it, are put
  // together here; past this size the buffer is let go once the reply is
  // out, so that an idle connection holds little.
  static constexpr std::size_t keptWire = 4096;
  std::string wire_;
  Deadline::Clock::time_point start_;  // of the current request's first byte, or nearly
};

}  // namespace revazov
