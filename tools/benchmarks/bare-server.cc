// A bare Boost.Asio server of the host's shape, to tell what a platform
// (Wine above all) costs from what the host itself adds: one acceptor on
// 127.0.0.1, one event loop per thread with the connections dealt out in
// turn, a coroutine per connection, keep-alive, and a 204 for every request
// head. No timeouts, no parser, no limits. Prints its port on the first
// line of standard output; accept failures go to the error stream with the
// host's back-off, one line each.
//
//   bare-server [threads [accepts in flight [first back-off in ms, 0: none]]]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view noContent = "HTTP/1.1 204 No Content\r\n\r\n";

asio::awaitable<void> session(tcp::socket socket) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), awaitable);
    if (ec) break;
    buffer.append(chunk, n);
    bool failed = false;
    for (auto end = buffer.find("\r\n\r\n"); end != std::string::npos; end = buffer.find("\r\n\r\n")) {
      buffer.erase(0, end + 4);
      auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(noContent), awaitable);
      if (writeError) {
        failed = true;
        break;
      }
    }
    if (failed) break;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& listener, std::vector<std::unique_ptr<asio::io_context>>& loops,
                                 std::size_t first, std::chrono::milliseconds initial) {
  auto backoff = initial;
  asio::steady_timer pause(listener.get_executor());
  for (std::size_t next = first % loops.size();; next = (next + 1) % loops.size()) {
    auto [ec, socket] = co_await listener.async_accept(*loops[next], awaitable);
    if (!ec) {
      backoff = initial;
      asio::co_spawn(*loops[next], session(std::move(socket)), asio::detached);
      continue;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    std::fprintf(stderr, "bare: Accept error: %s (%s %d); retrying in %dms\n", ec.message().c_str(),
                 ec.category().name(), ec.value(), static_cast<int>(backoff.count()));
    if (backoff.count() == 0) continue;
    pause.expires_after(backoff);
    co_await pause.async_wait(awaitable);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned const threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  unsigned const accepts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  std::chrono::milliseconds const backoff(argc > 3 ? std::max(0, std::atoi(argv[3])) : 5);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor listener(*loops[0]);
  boost::system::error_code ec;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "bare: cannot listen on 127.0.0.1: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(listener.local_endpoint().port()));
  std::fflush(stdout);

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (auto& loop : loops) keep.push_back(asio::make_work_guard(*loop));
  for (unsigned i = 0; i < accepts; ++i) asio::co_spawn(*loops[0], acceptLoop(listener, loops, i, backoff), asio::detached);
  std::vector<std::thread> running;
  for (std::size_t i = 1; i < loops.size(); ++i) running.emplace_back([&loop = *loops[i]] { loop.run(); });
  loops[0]->run();
  for (auto& t : running) t.join();
}
