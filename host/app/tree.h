// A read-only file tree carried inside the executable.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace revazov {

// One file: its path below the tree's root ("wasm/x.wasm", no leading
// slash) and its bytes. Tables of these are generated at build time, sorted
// by path.
struct TreeEntry {
  char const* path;
  unsigned char const* begin;
  unsigned char const* end;
};

class Tree {
 public:
  Tree() = default;
  explicit Tree(std::span<TreeEntry const> sortedEntries) : entries_(sortedEntries) {}

  enum class Kind { missing, file, folder };
  struct Node {
    Kind kind = Kind::missing;
    std::string_view data;  // the bytes, for a file
  };

  // Looks up a cleaned path with no leading slash; "" is the root folder.
  Node find(std::string_view path) const;

  std::span<TreeEntry const> entries() const { return entries_; }

 private:
  std::span<TreeEntry const> entries_;
};

}  // namespace revazov
