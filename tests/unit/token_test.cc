#include "app/token.h"

#include <gtest/gtest.h>

#include <array>

namespace revazov {
namespace {

TEST(Token, HexIsLowerCaseHighNibbleFirst) {
  std::array<std::uint8_t, 4> const bytes{0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(hexEncode(bytes), "009fa0ff");
}

TEST(Token, MatchesOnlyTheWholeToken) {
  std::string const token(64, 'a');
  EXPECT_TRUE(tokenMatches(token, token));
  EXPECT_FALSE(tokenMatches(token.substr(0, 63), token));
  EXPECT_FALSE(tokenMatches(token + "a", token));
  EXPECT_FALSE(tokenMatches("", token));
  for (std::size_t i : {0u, 31u, 63u}) {
    auto wrong = token;
    wrong[i] = 'b';
    EXPECT_FALSE(tokenMatches(wrong, token)) << i;
  }
  auto upper = token;
  upper[10] = 'A';
  EXPECT_FALSE(tokenMatches(upper, token));
}

}  // namespace
}  // namespace revazov
