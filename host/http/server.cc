#include "http/server.h"

#include "http/accept-failures.h"
#include "http/connection.h"
#include "http/field-pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

namespace revazov {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr auto awaitable = asio::as_tuple(asio::use_awaitable);

// Accept failures that say the listener itself is gone; every other one
// passes (descriptors run out, a peer resets before it is taken, and
// whatever codes a stack has for those, as Wine's own).
bool listenerGone(error_code const& ec) {
  return ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported ||
         ec == asio::error::operation_aborted;
}

}  // namespace

std::string openListener(tcp::acceptor& listener, std::function<std::string(std::uintptr_t)> const& guard) {
  error_code ec;
  listener.open(tcp::v4(), ec);
  if (ec) return "cannot open a TCP listener: " + ec.message();
  if (auto problem = guard(static_cast<std::uintptr_t>(listener.native_handle())); !problem.empty()) {
    return problem;
  }
  listener.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) return "cannot bind 127.0.0.1:0: " + ec.message();
  listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on 127.0.0.1: " + ec.message();
  return {};
}

struct Server::Worker {
  explicit Worker(asio::io_context& loop) : context(loop), keep(asio::make_work_guard(loop)) {}
  asio::io_context& context;
  std::unique_ptr<asio::io_context> own;  // all but the listener's
  asio::executor_work_guard<asio::io_context::executor_type> keep;  // until the close
  std::vector<tcp::socket*> sockets;  // the open connections; touched only on this worker's thread

  // On this worker's thread: drops every connection and lets the loop end
  // once their tasks have.
  void closeAll() {
    for (auto* socket : sockets) {
      error_code ignored;
      socket->cancel(ignored);
      socket->close(ignored);
    }
    keep.reset();
  }
};

Server::Server(tcp::acceptor listener, Handler handler, ServerLimits limits, FileSender files)
    : context_(static_cast<asio::io_context&>(listener.get_executor().context())),
      listener_(std::move(listener)),
      handler_(std::move(handler)),
      limits_(limits),
      files_(std::move(files)),
      acceptPause_(context_) {
  error_code ec;
  port_ = listener_.local_endpoint(ec).port();
}

Server::~Server() {
  error_code ec;
  listener_.close(ec);
}

Server::Ended Server::serve(unsigned threads) {
  {
    std::lock_guard const hold(lock_);
    if (closed_) return {true, {}};
    workers_.push_back(std::make_unique<Worker>(context_));
    for (unsigned i = 1; i < std::max(threads, 1u); ++i) {
      auto own = std::make_unique<asio::io_context>(1);
      workers_.push_back(std::make_unique<Worker>(*own));
      workers_.back()->own = std::move(own);
    }
  }
  asio::co_spawn(context_, acceptLoop(), asio::detached);
  std::vector<std::thread> threadsRunning;
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    threadsRunning.emplace_back([worker = workers_[i].get()] {
      worker->context.run();
      FieldPool::local().release();
    });
  }
  context_.run();
  FieldPool::local().release();
  for (auto& t : threadsRunning) t.join();
  std::lock_guard const hold(lock_);
  return {error_.empty(), error_};
}

void Server::close() {
  if (closed_.exchange(true)) return;
  std::lock_guard const hold(lock_);
  asio::post(context_, [this] {
    error_code ec;
    listener_.close(ec);
    acceptPause_.cancel();
  });
  for (auto const& worker : workers_) asio::post(worker->context, [w = worker.get()] { w->closeAll(); });
}

void Server::fail(std::string error) {
  {
    std::lock_guard const hold(lock_);
    error_ = std::move(error);
  }
  close();
}

asio::awaitable<void> Server::acceptLoop() {
  auto backoff = 5ms;
  AcceptFailureLog log;
  for (std::size_t next = 0; !closed_; next = (next + 1) % workers_.size()) {
    auto& worker = *workers_[next];
    auto [ec, socket] = co_await listener_.async_accept(worker.context, awaitable);
    if (closed_) break;
    if (!ec) {
      backoff = 5ms;
      if (auto line = log.accepted(std::chrono::steady_clock::now())) std::fprintf(stderr, "%s\n", line->c_str());
      asio::co_spawn(worker.context, session(worker, std::move(socket)), asio::detached);
      continue;
    }
    if (listenerGone(ec)) {
      fail(ec.message());
      break;
    }
    // Only a shortage is waited out; a pause for a peer that left would stall
    // every connection behind it.
    auto const wait = peerLeftBeforeAccept(ec) ? 0ms : backoff;
    if (auto line = log.failed(std::chrono::steady_clock::now(), ec.message(), wait)) {
      std::fprintf(stderr, "%s\n", line->c_str());
    }
    if (wait == 0ms) continue;
    acceptPause_.expires_after(backoff);
    co_await acceptPause_.async_wait(awaitable);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
}

asio::awaitable<void> Server::session(Worker& worker, tcp::socket socket) {
  if (closed_) co_return;  // the close has been here already
  worker.sockets.push_back(&socket);
  struct Unregister {
    Worker& worker;
    tcp::socket* socket;
    ~Unregister() { std::erase(worker.sockets, socket); }
  } const unregister{worker, &socket};
  Connection connection(*this, socket);
  co_await connection.run();
}

}  // namespace revazov
