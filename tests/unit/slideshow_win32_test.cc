#include "os/slideshow-win32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace revazov {
namespace {

struct Case {
  std::u16string_view windowClass;
  bool slideshow;
};

// What shows in front of a presenter: the slide itself ("screenClass"), the
// Presenter View ("PodiumParent", in front when a second screen shows the
// slide) and the editor ("PPTFrameClass").
constexpr Case cases[] = {
    {u"screenClass", true},
    {u"SCREENCLASS", true},
    {u"\u017FcreenClass", true},  // LONG S folds to s
    {u"PodiumParent", true},
    {u"podiumparent", true},
    {u"PODIUMPARENT", true},
    {u"", false},
    {u"screenClass2", false},
    {u"screenClas", false},
    {u"PodiumParen", false},
    {u"PodiumParent ", false},
    {u"Podium", false},
    {u"PodiumParentscreenClass", false},
    {u"PPTFrameClass", false},
    {u"pptframeclass", false},
};

// ASCII as it is, anything else as \uXXXX.
std::string shown(std::u16string_view text) {
  std::string out;
  for (char16_t const c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

TEST(SlideshowWin32, FoldsCaseOnly) {
  for (auto const& [windowClass, slideshow] : cases) {
    EXPECT_EQ(win32::isPresentationWindow(windowClass), slideshow) << '"' << shown(windowClass) << '"';
  }
}

}  // namespace
}  // namespace revazov
