#include "injector.h"

#include <array>
#include <utility>

namespace revazov {
namespace {

constexpr std::array<std::pair<std::string_view, std::uint8_t>, 5> actionKeys{{
    {"previous", 0x25},  // Left arrow
    {"next", 0x27},      // Right arrow
    {"play", 0xB3},      // Media Play/Pause
    {"up", 0xAF},        // Volume Up
    {"down", 0xAE},      // Volume Down
}};

// Simple case folding, as far as it can map a character onto ASCII: the
// letters themselves, LONG S (folds to "s") and KELVIN SIGN (to "k").
char16_t foldToAscii(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c - u'A' + u'a');
  if (c == u'\u017F') return u's';
  if (c == u'\u212A') return u'k';
  return c;
}

}  // namespace

std::uint8_t actionKey(std::string_view word) {
  for (auto const& [name, key] : actionKeys) {
    if (name == word) return key;
  }
  return 0;
}

bool isSlideshowClass(std::u16string_view windowClass) {
  constexpr std::u16string_view slideshow = u"screenclass";
  if (windowClass.size() != slideshow.size()) return false;
  for (std::size_t i = 0; i < slideshow.size(); ++i) {
    if (foldToAscii(windowClass[i]) != slideshow[i]) return false;
  }
  return true;
}

bool Injector::presentWindow() const { return isSlideshowClass(desktop_.foregroundWindowClass()); }

bool Injector::coolingDown(std::chrono::steady_clock::time_point now) const {
  return lastAction != std::chrono::steady_clock::time_point{} && now - lastAction < cooldown;
}

std::optional<Outcome> Injector::refusalAtOnce(std::string_view word) {
  if (actionKey(word) == 0) return Outcome::noSuchAction;
  std::unique_lock const hold(actionLock, std::try_to_lock);
  if (hold.owns_lock() && coolingDown(desktop_.now())) return Outcome::coolingDown;
  return std::nullopt;
}

Outcome Injector::performAction(std::string_view word) {
  auto const key = actionKey(word);
  if (key == 0) return Outcome::noSuchAction;

  std::lock_guard const hold(actionLock);
  auto const now = desktop_.now();
  if (coolingDown(now)) return Outcome::coolingDown;
  if ((word == "previous" || word == "next") && !presentWindow()) return Outcome::notInFront;
  lastAction = now;
  desktop_.sendKey(key, true);
  desktop_.sendKey(key, false);
  return Outcome::done;
}

}  // namespace revazov
