// Fakes at the platform seam and the clock, and a way to run the gate.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/gate.h"
#include "app/injector.h"
#include "http/wire.h"

namespace revazov::testing {

struct FakeDesktop {
  std::mutex lock;
  bool slideshow = true;  // what slideshowInFront answers
  std::chrono::milliseconds queryTakes{0};  // the clock moves on while it asks
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::pair<int, bool>> keys;  // virtual key, down

  void advance(std::chrono::milliseconds ms) {
    std::lock_guard const hold(lock);
    clock += ms;
  }
  Desktop desktop() {
    return Desktop{
        [this] {
          std::lock_guard const hold(lock);
          clock += queryTakes;
          return slideshow;
        },
        [this](ActionKey const& key, bool down) {
          std::lock_guard const hold(lock);
          keys.emplace_back(key.virtualKey, down);
        },
        [this] {
          std::lock_guard const hold(lock);
          return clock;
        }};
  }
};

// Runs the gate on one request; body is what reading the body yields.
struct GateRun {
  Answer answer;
  std::optional<std::size_t> bodyLimitAsked;
};

inline GateRun runGate(Gate const& gate, Request const& req, Body body = {}) {
  boost::asio::io_context context;
  GateRun run;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        run.answer = co_await requestGate(gate, req, [&](std::size_t limit) -> boost::asio::awaitable<Body> {
          run.bodyLimitAsked = limit;
          co_return body;
        });
        // A prepared reply is checked as the peer reads it.
        if (!run.answer.prepared.empty()) run.answer.reply = replyOf(run.answer.prepared).value_or(Reply());
      },
      boost::asio::detached);
  context.run();
  return run;
}

// The reply body as the client would receive it.
inline std::string bodyText(Reply const& reply) {
  std::string text;
  for (std::size_t i = 0; i < reply.body().count(); ++i) text += reply.body().piece(i);
  return text;
}

inline std::string header(Reply const& reply, std::string_view name) {
  auto const it = reply.find(name);
  return it == reply.end() ? std::string("<none>") : std::string(it->value());
}

}  // namespace revazov::testing
