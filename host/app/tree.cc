#include "app/tree.h"

#include <algorithm>
#include <string>

namespace revazov {

Tree::Node Tree::find(std::string_view path) const {
  if (path.empty()) return {entries_.empty() ? Kind::missing : Kind::folder, {}};
  auto const it = std::lower_bound(entries_.begin(), entries_.end(), path,
                                   [](TreeEntry const& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (it == entries_.end()) return {};
  std::string_view const found(it->path);
  if (found == path) {
    return {Kind::file, std::string_view(reinterpret_cast<char const*>(it->begin),
                                         static_cast<std::size_t>(it->end - it->begin))};
  }
  // A folder is any path with files below it; "path-x" and "path.x" sort
  // between "path" and "path/...", so look for "path/" itself.
  std::string prefix(path);
  prefix += '/';
  auto const below = std::lower_bound(it, entries_.end(), std::string_view(prefix),
                                      [](TreeEntry const& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (below != entries_.end() && std::string_view(below->path).starts_with(prefix)) return {Kind::folder, {}};
  return {};
}

}  // namespace revazov
