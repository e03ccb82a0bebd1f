// The per-connection time limit, on a real loopback connection.
#include "http/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <thread>

namespace revazov {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = Deadline::Clock;

struct Pair {
  asio::io_context context{1};
  tcp::socket near{context}, far{context};
  Pair() {
    tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    far.connect(listener.local_endpoint());
    listener.accept(near);
  }
  // When the pending read on near ended, and how, measured from now.
  struct Ended {
    boost::system::error_code error;
    Clock::duration after;
  };
  std::optional<Ended> readUntilEnd(std::chrono::milliseconds runFor) {
    std::optional<Ended> ended;
    auto const start = Clock::now();
    near.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) {
      ended = Ended{ec, Clock::now() - start};
    });
    context.run_for(runFor);
    return ended;
  }
  char byte = 0;
};

TEST(Deadline, ALimitThatFiresAfterItsOperationLeavesTheNextOneAlone) {
  Pair p;
  auto const deadline = std::make_shared<Deadline>(p.near);
  deadline->set(Clock::now(), Deadline::Expiry::cancel);  // due at once...
  deadline->clear();                                     // ...but its operation ended first
  asio::steady_timer later(p.context);
  later.expires_after(100ms);
  later.async_wait([&](auto) { asio::write(p.far, asio::buffer("x", 1)); });
  auto const ended = p.readUntilEnd(500ms);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->error) << ended->error.message();
  EXPECT_FALSE(deadline->expired());
}

TEST(Deadline, EndsTheOperationAtTheLimitInForce) {
  struct Case {
    std::chrono::milliseconds first, second;  // limits set one after the other
    Deadline::Expiry expiry;
  } const cases[] = {
      {2000ms, 100ms, Deadline::Expiry::close},   // moved earlier: fires early
      {100ms, 300ms, Deadline::Expiry::cancel},   // moved later: the armed wait is extended
  };
  for (auto const& c : cases) {
    Pair p;
    auto const deadline = std::make_shared<Deadline>(p.near);
    deadline->set(Clock::now() + c.first, c.expiry);
    deadline->set(Clock::now() + c.second, c.expiry);
    auto const ended = p.readUntilEnd(3s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error, asio::error::operation_aborted);
    EXPECT_GE(ended->after, c.second - 10ms);
    EXPECT_LT(ended->after, c.second + 500ms);
    EXPECT_TRUE(deadline->expired());
    EXPECT_EQ(p.near.is_open(), c.expiry == Deadline::Expiry::cancel);
  }
}

// A read that completes with data just as the limit passes: nothing was
// pending for the limit to cancel, so the operation must learn it by asking.
TEST(Deadline, ALimitPassedWithNoReadPendingIsStillSeen) {
  Pair p;
  auto const deadline = std::make_shared<Deadline>(p.near);
  deadline->set(Clock::now() + 50ms, Deadline::Expiry::cancel);
  EXPECT_FALSE(deadline->expired());
  std::this_thread::sleep_for(60ms);  // the wait has not run: the loop is not running
  EXPECT_TRUE(deadline->expired());
  deadline->set(Clock::now() + 1s, Deadline::Expiry::cancel);  // the next operation starts afresh
  EXPECT_FALSE(deadline->expired());
}

}  // namespace
}  // namespace revazov
