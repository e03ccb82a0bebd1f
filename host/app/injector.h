// Turns an admitted action word into one synthetic key press, one at a time,
// under a cooldown, and slide keys only while a slideshow window is in front.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/action-keys.h"

namespace revazov {

// exited: the host has accepted an exit, and no key is pressed any more.
enum class Outcome { done, noSuchAction, coolingDown, notInFront, exited };

// What the injector needs from the desktop and the clock; the host wires in
// the platform calls and a monotonic clock, tests their fakes.
struct Desktop {
  // Whether the window a key sent now would reach is a slideshow window.
  std::function<bool()> slideshowInFront;
  std::function<void(ActionKey const& key, bool down)> sendKey;
  std::function<std::chrono::steady_clock::time_point()> now;
};

class Injector {
 public:
  static constexpr std::chrono::milliseconds cooldown{800};

  explicit Injector(Desktop desktop) : desktop_(std::move(desktop)) {}

  Outcome performAction(std::string_view word);
  bool presentWindow() const;

  // From now on every action is refused as exited. Waits for an injection
  // under way, so that no key follows the return, whatever is in flight.
  void markExited();

  // The outcome performAction would have, when it is known at once without
  // waiting for the lock or asking the desktop: no such action, exited, or
  // cooling down from a key already pressed (or being pressed). Empty
  // otherwise. Takes no lock: every event loop asks it for every action
  // word, and one asking must not make the answer unknown to another.
  std::optional<Outcome> refusalAtOnce(std::string_view word) const;

 private:
  bool coolingDown(std::chrono::steady_clock::time_point now) const;

  Desktop desktop_;
  std::mutex actionLock;
  // Both written only with actionLock held, so that performAction decides
  // on them alone; atomic so that refusalAtOnce may read them without it.
  // The zero time: the first action is never held back.
  std::atomic<std::chrono::steady_clock::rep> lastAction{0};
  std::atomic<bool> exited{false};
};

}  // namespace revazov
