/*
 * Pins the table that turns an action word into a key. Fixed words go through actionKey to check
 * the codes and the refusal of near misses, while loops over actionKeys check rules that a new
 * entry must meet too: a key on both systems, a word of its own, and the slideshow flag on the
 * slide keys alone.
 */
#include "app/action-keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace revazov {
namespace {

TEST(ActionKeys, TableIsExactAndCaseSensitive) {
  EXPECT_EQ(actionKey("previous")->virtualKey, 0x25);
  EXPECT_EQ(actionKey("next")->virtualKey, 0x27);
  EXPECT_EQ(actionKey("play")->virtualKey, 0xB3);
  EXPECT_EQ(actionKey("up")->virtualKey, 0xAF);
  EXPECT_EQ(actionKey("down")->virtualKey, 0xAE);
  for (auto const word : {"exit", "Next", "next\n", " next", "", "nex"}) EXPECT_EQ(actionKey(word), nullptr) << word;
}

// A word with a key on one OS only would be answered 204 there and press
// nothing on the other.
TEST(ActionKeys, EveryWordHasAKeyOnEveryOs) {
  std::set<std::string_view> words;
  for (auto const& key : actionKeys) {
    EXPECT_FALSE(key.word.empty());
    EXPECT_NE(key.virtualKey, 0) << key.word << " has no Windows key";
    EXPECT_NE(key.keysym, 0u) << key.word << " has no X11 key";
    EXPECT_TRUE(words.insert(key.word).second) << key.word << " stands twice";
    // Compares addresses: the lookup must return the table's own entry.
    EXPECT_EQ(actionKey(key.word), &key) << key.word;
  }
}

TEST(ActionKeys, OnlySlideKeysNeedTheSlideshow) {
  for (auto const& key : actionKeys) {
    bool const slideKey = key.word == "previous" || key.word == "next";
    EXPECT_EQ(key.needsSlideshow, slideKey) << key.word;
  }
}

}  // namespace
}  // namespace revazov
