// Entry and lifetime of the host: listener, token, browser, serving, and the
// Escape key as a global stop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "app/gate.h"
#include "os/platform.h"
#include "http/server.h"
#include "app/token.h"

namespace revazov {
// Generated at build time with the page's files built in (revazov_embed in
// cmake/embed.cmake), so it has no header; the tests link trees of their
// own under other names.
Tree servedTree();
}

namespace {

using namespace revazov;
using namespace std::chrono_literals;

int fatal(std::string const& problem) {
  std::fprintf(stderr, "revazov: %s\n", problem.c_str());
  return 1;
}

// Polls Escape every 100 ms, the first poll 100 ms after the start, and
// closes the server while it is held down. Stopped only when the process
// ends.
class EscapeWatcher {
 public:
  EscapeWatcher(Server& server, Injector& injector)
      : thread_([this, &server, &injector] {
          std::unique_lock held(lock_);
          auto next = std::chrono::steady_clock::now() + 100ms;
          while (!wake_.wait_until(held, next, [this] { return done_; })) {
            if (platform::escapeHeld()) {
              // As after an accepted exit: a request already past the gate
              // presses nothing once the presenter has asked to stop.
              injector.markExited();
              server.close();
              return;
            }
            next += 100ms;
          }
        }) {}

  ~EscapeWatcher() {
    {
      std::lock_guard const held(lock_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

int run() {
  if (auto problem = platform::init(); !problem.empty()) return fatal(problem);

  // One thread runs it, as each worker runs its own.
  boost::asio::io_context context(1);
  boost::asio::ip::tcp::acceptor listener(context);
  if (auto problem = openListener(listener, platform::guardListener); !problem.empty()) return fatal(problem);
  boost::system::error_code ec;
  auto const port = listener.local_endpoint(ec).port();
  if (ec) return fatal("cannot read the listener's address: " + ec.message());

  Gate gate;
  gate.listenerAddress = "127.0.0.1:" + std::to_string(port);
  gate.originUrl = "http://" + gate.listenerAddress;

  std::array<std::uint8_t, 32> random{};
  if (!platform::secureRandom(random)) return fatal("the secure random source failed");
  gate.sessionToken = hexEncode(random);

  gate.tree = servedTree();
  if (gate.tree.find("index.html").kind != Tree::Kind::file) return fatal("the served tree has no index.html");

  Injector injector(Desktop{platform::slideshowInFront, platform::sendKey, std::chrono::steady_clock::now});
  gate.injector = &injector;
  Server server(
      std::move(listener),
      [&gate](Request const& req, BodyReader body) { return requestGate(gate, req, std::move(body)); }, {},
      FileSender{platform::ownFileOffset, platform::sendOwnFile});

  // The token travels only in the fragment, which the browser never sends.
  if (!platform::openUrl(gate.originUrl + "/#" + gate.sessionToken)) {
    platform::consoleWrite("无法打开默认浏览器。\n");
    return 0;
  }
  boost::asio::thread_pool injections(1);
  gate.injections = injections.get_executor();
  platform::consoleWrite("DUVA Revazov 内测版。按 Esc 可停止控制并退出。\n");

  EscapeWatcher const watcher(server, injector);
  // One event loop per core this process may run on: more only contend.
  auto const threads = std::clamp(platform::usableCores(), 1u, 4u);
  // serve() returns once every connection task has ended, so a key press
  // under way has sent its key-up before the process exits.
  auto const ended = server.serve(threads);
  if (!ended.closed) platform::consoleWrite("本机服务已停止。\n");
  return 0;
}

}  // namespace

int main() { return run(); }
