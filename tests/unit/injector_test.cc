#include "app/injector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "fakes.h"

namespace revazov {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;

TEST(Injector, SendsKeyDownThenUp) {
  FakeDesktop fake;
  Injector injector(fake.desktop());
  EXPECT_EQ(injector.performAction("next"), Outcome::done);
  EXPECT_EQ(fake.keys, (std::vector<std::pair<int, bool>>{{0x27, true}, {0x27, false}}));
}

TEST(Injector, CooldownBoundaries) {
  FakeDesktop fake;
  Injector injector(fake.desktop());
  EXPECT_EQ(injector.performAction("next"), Outcome::done);  // the first is never held back
  fake.advance(500ms);
  EXPECT_EQ(injector.performAction("next"), Outcome::coolingDown);
  fake.advance(299ms);  // 799 ms
  EXPECT_EQ(injector.performAction("play"), Outcome::coolingDown);
  fake.advance(1ms);  // exactly 800 ms
  EXPECT_EQ(injector.performAction("play"), Outcome::done);
  EXPECT_EQ(fake.keys.size(), 4u);
}

TEST(Injector, RefusalsDoNotMoveLastAction) {
  FakeDesktop fake;
  Injector injector(fake.desktop());
  fake.slideshow = false;
  EXPECT_EQ(injector.performAction("next"), Outcome::notInFront);
  fake.advance(100ms);
  EXPECT_EQ(injector.performAction("play"), Outcome::done);  // no cooldown from the refusal
  fake.advance(400ms);
  EXPECT_EQ(injector.performAction("bogus"), Outcome::noSuchAction);
  EXPECT_EQ(injector.performAction("up"), Outcome::coolingDown);
  fake.advance(400ms);  // 800 ms after "play": the refusals above started nothing
  EXPECT_EQ(injector.performAction("down"), Outcome::done);
}

TEST(Injector, CooldownIsTestedBeforeTheSlideshow) {
  FakeDesktop fake;
  Injector injector(fake.desktop());
  EXPECT_EQ(injector.performAction("play"), Outcome::done);
  fake.slideshow = false;
  fake.advance(100ms);
  EXPECT_EQ(injector.performAction("next"), Outcome::coolingDown);
}

// A window query may take a while on a busy desktop; the cooldown counts
// from the key press, not from before the query.
TEST(Injector, CooldownCountsFromTheKeyNotFromBeforeTheWindowQuery) {
  FakeDesktop fake;
  fake.queryTakes = 50ms;
  Injector injector(fake.desktop());
  EXPECT_EQ(injector.performAction("next"), Outcome::done);  // its keys 50 ms after it came
  fake.advance(770ms);  // 820 ms after the request, 770 ms after its keys
  EXPECT_EQ(injector.performAction("play"), Outcome::coolingDown);
  fake.advance(30ms);  // 800 ms after the keys
  EXPECT_EQ(injector.performAction("play"), Outcome::done);
  fake.advance(800ms);
  EXPECT_EQ(injector.performAction("next"), Outcome::done);
  fake.advance(799ms);  // 849 ms after the request came
  EXPECT_EQ(injector.refusalAtOnce("next"), Outcome::coolingDown);
  EXPECT_EQ(injector.performAction("next"), Outcome::coolingDown);
  EXPECT_EQ(fake.keys.size(), 6u);
}

TEST(Injector, OnlyArrowsNeedTheSlideshow) {
  FakeDesktop fake;
  fake.slideshow = false;
  Injector injector(fake.desktop());
  EXPECT_EQ(injector.performAction("previous"), Outcome::notInFront);
  EXPECT_EQ(injector.performAction("next"), Outcome::notInFront);
  for (auto const* word : {"play", "up", "down"}) {
    EXPECT_EQ(injector.performAction(word), Outcome::done) << word;
    fake.advance(800ms);
  }
  EXPECT_EQ(fake.keys.size(), 6u);
}

TEST(Injector, ConcurrentCallersYieldExactlyOneDone) {
  FakeDesktop fake;
  Injector injector(fake.desktop());
  std::atomic<int> done{0}, cooling{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      auto const outcome = injector.performAction("play");
      if (outcome == Outcome::done) ++done;
      if (outcome == Outcome::coolingDown) ++cooling;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(cooling, 15);
  EXPECT_EQ(fake.keys.size(), 2u);
}

// What can be answered without waiting agrees with performAction, and
// nothing else is answered early.
TEST(Injector, RefusalAtOnceAgreesWithPerformAction) {
  FakeDesktop fake;
  auto desktop = fake.desktop();
  std::function<void()> duringKey;
  auto const send = desktop.sendKey;
  desktop.sendKey = [&](ActionKey const& key, bool down) {
    if (duringKey) duringKey();
    send(key, down);
  };
  Injector injector(desktop);
  EXPECT_EQ(injector.refusalAtOnce("bogus"), Outcome::noSuchAction);
  EXPECT_EQ(injector.refusalAtOnce("play"), std::nullopt);  // the first is never held back
  std::optional<Outcome> whileInjecting = Outcome::done;
  duringKey = [&] {
    std::thread([&] { whileInjecting = injector.refusalAtOnce("play"); }).join();
  };
  EXPECT_EQ(injector.performAction("play"), Outcome::done);
  EXPECT_EQ(whileInjecting, Outcome::coolingDown);  // the key being pressed holds the next back
  duringKey = nullptr;
  EXPECT_EQ(injector.refusalAtOnce("next"), Outcome::coolingDown);
  fake.advance(800ms);
  EXPECT_EQ(injector.refusalAtOnce("play"), std::nullopt);
  EXPECT_EQ(fake.keys.size(), 2u);
}

// Every event loop asks for each action word: one asking must not leave
// the answer unknown to another (which would then wait for the lock).
TEST(Injector, RefusalAtOnceWhileAnotherIsAsked) {
  FakeDesktop fake;
  auto desktop = fake.desktop();
  auto const clock = desktop.now;
  std::function<void()> duringClock;
  desktop.now = [&] {
    if (auto during = std::exchange(duringClock, nullptr)) during();
    return clock();
  };
  Injector injector(desktop);
  ASSERT_EQ(injector.performAction("play"), Outcome::done);
  fake.advance(100ms);
  std::optional<Outcome> meanwhile;
  duringClock = [&] { std::thread([&] { meanwhile = injector.refusalAtOnce("next"); }).join(); };
  EXPECT_EQ(injector.refusalAtOnce("play"), Outcome::coolingDown);
  EXPECT_EQ(meanwhile, Outcome::coolingDown);
  EXPECT_EQ(fake.keys.size(), 2u);
}

// Once the host has accepted an exit no key is pressed, whatever the word,
// the window in front or the time since the last key.
TEST(Injector, NothingIsPressedOnceExited) {
  FakeDesktop fake;
  Injector injector(fake.desktop());
  injector.markExited();
  for (auto const* word : {"previous", "next", "play", "up", "down"}) {
    EXPECT_EQ(injector.refusalAtOnce(word), Outcome::exited) << word;
    EXPECT_EQ(injector.performAction(word), Outcome::exited) << word;
    fake.advance(800ms);
  }
  EXPECT_EQ(injector.performAction("exit"), Outcome::noSuchAction);
  EXPECT_TRUE(fake.keys.empty());
}

// An exit marked while actions are under way: each action either pressed
// its whole key pair before the mark or nothing, and none presses after it.
TEST(Injector, ExitMarkedDuringActions) {
  FakeDesktop fake;
  Injector injector(fake.desktop());
  auto const pressed = [&] {
    std::lock_guard const hold(fake.lock);
    return fake.keys.size();
  };
  std::atomic<int> done{0}, refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int n = 0; n < 100000; ++n) {  // bounded, should the mark never hold
        auto const outcome = injector.performAction("play");
        if (outcome == Outcome::done) ++done;
        if (outcome == Outcome::exited) {
          ++refused;
          return;
        }
        fake.advance(800ms);
      }
    });
  }
  while (done == 0) std::this_thread::yield();
  injector.markExited();
  auto const atTheMark = pressed();
  for (auto& t : callers) t.join();
  EXPECT_EQ(refused, 8);
  EXPECT_EQ(pressed(), atTheMark);
  EXPECT_EQ(pressed(), 2u * static_cast<std::size_t>(done));
}

TEST(Injector, LockIsReleasedWhenAKeyCallFaults) {
  FakeDesktop fake;
  auto desktop = fake.desktop();
  bool fault = true;
  auto const send = desktop.sendKey;
  desktop.sendKey = [&](ActionKey const& key, bool down) {
    if (fault) throw std::runtime_error("key call failed");
    send(key, down);
  };
  Injector injector(desktop);
  EXPECT_THROW(injector.performAction("play"), std::runtime_error);
  fault = false;
  fake.advance(800ms);
  EXPECT_EQ(injector.performAction("play"), Outcome::done);  // would deadlock if the lock were held
}

}  // namespace
}  // namespace revazov
