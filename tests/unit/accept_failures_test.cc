// How accept failures become lines: a burst's first at once, then at most
// one a second with what was held back, and nothing lost when it ends.
#include "http/accept-failures.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <optional>
#include <string>
#include <vector>

namespace revazov {
namespace {

using namespace std::chrono_literals;
using Clock = AcceptFailureLog::Clock;

TEST(AcceptFailureLog, TheFirstFailureIsToldAtOnceInTheOneLineForm) {
  AcceptFailureLog log;
  EXPECT_EQ(log.failed(Clock::time_point{} + 5s, "Too many open files", 5ms),
            "http: Accept error: Too many open files; retrying in 5ms");
}

TEST(AcceptFailureLog, ASuccessWithNothingHeldPrintsNothing) {
  AcceptFailureLog log;
  auto const t0 = Clock::time_point{} + 5s;
  EXPECT_EQ(log.accepted(t0), std::nullopt);
  ASSERT_TRUE(log.failed(t0, "x", 5ms));
  EXPECT_EQ(log.accepted(t0 + 5s), std::nullopt);
}

// [failure or success, ms after the start, line expected (empty: none)]
struct Step {
  bool failure;
  int ms;
  char const* line;
};

void play(std::vector<Step> const& steps) {
  AcceptFailureLog log;
  auto const t0 = Clock::time_point{} + 100s;
  for (auto const& step : steps) {
    auto const now = t0 + std::chrono::milliseconds(step.ms);
    auto const got = step.failure ? log.failed(now, "Unexpected network error", 0ms) : log.accepted(now);
    EXPECT_EQ(got.value_or(""), std::string(step.line)) << "at " << step.ms << " ms";
  }
}

TEST(AcceptFailureLog, ABurstIsOneLineASecondWithTheCountHeldBack) {
  play({
      {true, 0, "http: Accept error: Unexpected network error; retrying in 0ms"},
      {true, 1, ""},
      {false, 2, ""},
      {true, 500, ""},
      {true, 999, ""},
      {true, 1000, "http: Accept error: Unexpected network error; retrying in 0ms (3 more since the last line)"},
      {true, 1001, ""},
      {true, 2100, "http: Accept error: Unexpected network error; retrying in 0ms (1 more since the last line)"},
  });
}

TEST(AcceptFailureLog, WhatABurstHeldBackIsToldByTheFirstAcceptASecondOn) {
  play({
      {true, 0, "http: Accept error: Unexpected network error; retrying in 0ms"},
      {true, 10, ""},
      {true, 20, ""},
      {false, 30, ""},
      {false, 999, ""},
      {false, 1000, "http: Accept error: 2 more since the last line; accepting again"},
      {false, 1500, ""},
      // Told once: a later burst starts afresh a second after that line.
      {true, 1600, ""},
      {true, 2000, "http: Accept error: Unexpected network error; retrying in 0ms (1 more since the last line)"},
      {true, 5000, "http: Accept error: Unexpected network error; retrying in 0ms"},
  });
}

TEST(AcceptFailureLog, ASteadyStormGivesOneLineASecond) {
  AcceptFailureLog log;
  auto const t0 = Clock::time_point{} + 100s;
  std::size_t lines = 0, told = 0;
  for (int ms = 0; ms < 10'000; ++ms) {  // a failure every millisecond for 10 s
    if (auto line = log.failed(t0 + std::chrono::milliseconds(ms), "x", 0ms)) {
      ++lines;
      ++told;
      if (auto at = line->find(" ("); at != std::string::npos) told += std::stoul(line->substr(at + 2));
    }
  }
  if (auto line = log.accepted(t0 + 11s)) {
    ++lines;
    told += std::stoul(line->substr(std::string("http: Accept error: ").size()));
  }
  EXPECT_EQ(lines, 11u);
  EXPECT_EQ(told, 10'000u);  // every failure counted in some line
}

TEST(PeerLeftBeforeAccept, APeerThatLeftIsNoShortage) {
  namespace error = boost::asio::error;
  EXPECT_TRUE(peerLeftBeforeAccept(error::connection_aborted));
  EXPECT_TRUE(peerLeftBeforeAccept(error::connection_reset));
  EXPECT_TRUE(peerLeftBeforeAccept(boost::system::error_code(59, boost::system::system_category())));
  // What runs short is waited for.
  EXPECT_FALSE(peerLeftBeforeAccept(error::no_descriptors));
  EXPECT_FALSE(peerLeftBeforeAccept(error::no_buffer_space));
  EXPECT_FALSE(peerLeftBeforeAccept(error::no_memory));
  EXPECT_FALSE(peerLeftBeforeAccept(boost::system::error_code(59, boost::system::generic_category())));
}

}  // namespace
}  // namespace revazov
