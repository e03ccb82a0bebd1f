#include "slideshow-class.h"

namespace revazov {
namespace {

// Simple case folding, as far as it can map a character onto ASCII: the
// letters themselves, LONG S (folds to "s") and KELVIN SIGN (to "k").
char16_t foldToAscii(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c - u'A' + u'a');
  if (c == u'\u017F') return u's';
  if (c == u'\u212A') return u'k';
  return c;
}

}  // namespace

bool isSlideshowClass(std::u16string_view windowClass) {
  constexpr std::u16string_view slideshow = u"screenclass";
  if (windowClass.size() != slideshow.size()) return false;
  for (std::size_t i = 0; i < slideshow.size(); ++i) {
    if (foldToAscii(windowClass[i]) != slideshow[i]) return false;
  }
  return true;
}

}  // namespace revazov
