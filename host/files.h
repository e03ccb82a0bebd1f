// The static-file service over the tree carried in the executable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message.h"
#include "tree.h"

namespace revazov {

// Resolves "." and ".." segments and repeated slashes of a rooted path; the
// result starts with "/" and never climbs above it.
std::string cleanPath(std::string_view path);

// One satisfiable range of a file: never empty, never past its end.
struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;
};

enum class RangeError { none, invalid, noOverlap };

// Reads a Range header over a file of size bytes into out. Ranges starting
// past the end are dropped; if that drops all of them, nothing can be met.
RangeError parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out);

// The error reply form: status, a plain-text one-line message, no sniffing.
void errorReply(Reply& reply, boost::beast::http::status status, std::string_view message);

// Serves req from tree into reply, which may already carry headers of the
// caller's (kept, except that a missing file drops Cache-Control).
void serveFile(Tree const& tree, Request const& req, Reply& reply);

}  // namespace revazov
