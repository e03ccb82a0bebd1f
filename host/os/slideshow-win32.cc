#include "os/slideshow-win32.h"

#include <array>

namespace revazov::win32 {
namespace {

// Folded already: lower-case ASCII.
constexpr std::array<std::u16string_view, 2> slideshowClasses{u"screenclass", u"podiumparent"};

// Simple case folding, as far as it can map a character onto ASCII: the
// letters themselves, LONG S (folds to "s") and KELVIN SIGN (to "k").
char16_t foldToAscii(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c - u'A' + u'a');
  if (c == u'\u017F') return u's';
  if (c == u'\u212A') return u'k';
  return c;
}

bool equalFolded(std::u16string_view windowClass, std::u16string_view folded) {
  if (windowClass.size() != folded.size()) return false;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    if (foldToAscii(windowClass[i]) != folded[i]) return false;
  }
  return true;
}

}  // namespace

bool isPresentationWindow(std::u16string_view windowClass) {
  for (auto const folded : slideshowClasses) {
    if (equalFolded(windowClass, folded)) return true;
  }
  return false;
}

}  // namespace revazov::win32
