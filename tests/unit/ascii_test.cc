/*
 * Checks the ASCII text helpers at their edges: comparison and prefix matching that ignore case,
 * and trimming. The comparison cases sit in one table; the others are spelled out in their tests.
 */
#include "ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace revazov {
namespace {

struct Pair {
  std::string_view a, b;
  bool equal;
};

constexpr Pair pairs[] = {
    {"", "", true},
    {"chunked", "CHUNKED", true},
    {"X-Revazov-Session", "x-revazov-session", true},
    {"LibreOffice", "libreoffice", true},
    {"a", "ab", false},
    {"ab", "a", false},
    {"@", "`", false},  // the neighbours of the letters do not fold
    {"[", "{", false},
    {"\xC4", "\xE4", false},  // ASCII alone: no Latin-1 letter folds
};

TEST(Ascii, EqualsIgnoringCase) {
  for (auto const& [a, b, equal] : pairs) {
    EXPECT_EQ(equalsIgnoringCase(a, b), equal) << '"' << a << "\" \"" << b << '"';
    // Swapped as well, so that a shorter text is tried on either side.
    EXPECT_EQ(equalsIgnoringCase(b, a), equal) << '"' << b << "\" \"" << a << '"';
  }
}

TEST(Ascii, StartsWithIgnoringCase) {
  EXPECT_TRUE(startsWithIgnoringCase("HTTP://h", "http://"));
  EXPECT_TRUE(startsWithIgnoringCase("http://", "http://"));
  // One character shorter than the prefix: this must fail, not match as far as it goes.
  EXPECT_FALSE(startsWithIgnoringCase("http:/", "http://"));
  EXPECT_FALSE(startsWithIgnoringCase("https://", "http://"));
  EXPECT_TRUE(startsWithIgnoringCase("anything", ""));
}

TEST(Ascii, TrimsSpacesAndTabsOnly) {
  EXPECT_EQ(trimSpacesAndTabs(" \t a b \t "), "a b");
  EXPECT_EQ(trimSpacesAndTabs("a"), "a");
  EXPECT_EQ(trimSpacesAndTabs(" \t "), "");
  EXPECT_EQ(trimSpacesAndTabs(""), "");
  EXPECT_EQ(trimSpacesAndTabs("\na\r"), "\na\r");
  // A vertical tab is kept, and it shields the space behind it.
  EXPECT_EQ(trimSpacesAndTabs("\v a"), "\v a");
}

}  // namespace
}  // namespace revazov
