#include "app/tree.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace revazov {
Tree fixtureTree();
namespace {

TEST(EmbeddedTree, CarriesTheFilesBytesAligned) {
  auto const tree = fixtureTree();
  auto const a = tree.find("a.txt");
  ASSERT_EQ(a.kind, Tree::Kind::file);
  EXPECT_EQ(a.data, "hello tree\n");
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data.data()) % 64, 0u);
  auto const b = tree.find("sub/b.bin");
  ASSERT_EQ(b.kind, Tree::Kind::file);
  EXPECT_EQ(b.data, std::string_view("\x00\x01\x02" "binary", 9));
  auto const empty = tree.find("sub/empty");
  ASSERT_EQ(empty.kind, Tree::Kind::file);
  EXPECT_TRUE(empty.data.empty());
}

TEST(EmbeddedTree, FoldersAreImpliedByTheirFiles) {
  auto const tree = fixtureTree();
  EXPECT_EQ(tree.find("").kind, Tree::Kind::folder);
  EXPECT_EQ(tree.find("sub").kind, Tree::Kind::folder);
  EXPECT_EQ(tree.find("su").kind, Tree::Kind::missing);
  EXPECT_EQ(tree.find("sub/").kind, Tree::Kind::missing);
  EXPECT_EQ(tree.find("a.txt/x").kind, Tree::Kind::missing);
  EXPECT_EQ(tree.find("zzz").kind, Tree::Kind::missing);
}

TEST(Tree, FolderNotConfusedWithSiblingsThatSortBetween) {
  static unsigned char const bytes[] = "x";
  TreeEntry const entries[] = {{"wasm-a", bytes, bytes + 1}, {"wasm.b", bytes, bytes + 1}, {"wasm/c", bytes, bytes + 1}};
  Tree const tree(entries);
  EXPECT_EQ(tree.find("wasm").kind, Tree::Kind::folder);
  EXPECT_EQ(tree.find("wasm-a").kind, Tree::Kind::file);
}

}  // namespace
}  // namespace revazov
