// The table's X11 column against the names X11's own headers give those
// keys: a mistyped number would press another key, or none.
#include "app/action-keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <string_view>

namespace revazov {
namespace {

struct Named {
  std::string_view word;
  unsigned long keysym;
};

constexpr Named named[] = {
    {"previous", XK_Left},
    {"next", XK_Right},
    {"play", XF86XK_AudioPlay},
    {"up", XF86XK_AudioRaiseVolume},
    {"down", XF86XK_AudioLowerVolume},
};

TEST(ActionKeys, X11KeysAreTheNamedKeysyms) {
  ASSERT_EQ(std::size(named), actionKeys.size());
  for (auto const& [word, keysym] : named) {
    auto const* const key = actionKey(word);
    ASSERT_NE(key, nullptr) << word;
    EXPECT_EQ(key->keysym, keysym) << word;
  }
}

}  // namespace
}  // namespace revazov
