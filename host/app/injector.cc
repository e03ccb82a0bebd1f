#include "app/injector.h"

namespace revazov {

bool Injector::presentWindow() const { return desktop_.slideshowInFront(); }

bool Injector::coolingDown(std::chrono::steady_clock::time_point now) const {
  auto const last = lastAction.load(std::memory_order_acquire);
  using Clock = std::chrono::steady_clock;
  return last != 0 && now - Clock::time_point(Clock::duration(last)) < cooldown;
}

// A key pressed and an exit marked stay so: what is read here without the
// lock, performAction would find under it as well.
std::optional<Outcome> Injector::refusalAtOnce(std::string_view word) const {
  if (actionKey(word) == nullptr) return Outcome::noSuchAction;
  if (exited.load(std::memory_order_acquire)) return Outcome::exited;
  if (coolingDown(desktop_.now())) return Outcome::coolingDown;
  return std::nullopt;
}

void Injector::markExited() {
  std::lock_guard const hold(actionLock);
  exited.store(true, std::memory_order_release);
}

Outcome Injector::performAction(std::string_view word) {
  auto const* const key = actionKey(word);
  if (key == nullptr) return Outcome::noSuchAction;

  std::lock_guard const hold(actionLock);
  if (exited) return Outcome::exited;
  auto now = desktop_.now();
  if (coolingDown(now)) return Outcome::coolingDown;
  if (key->needsSlideshow) {
    if (!presentWindow()) return Outcome::notInFront;
    // The query may have taken a while: the cooldown runs from the key.
    now = desktop_.now();
  }
  lastAction.store(now.time_since_epoch().count(), std::memory_order_release);
  desktop_.sendKey(*key, true);
  desktop_.sendKey(*key, false);
  return Outcome::done;
}

}  // namespace revazov
