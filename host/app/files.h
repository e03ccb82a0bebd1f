// The static-file service over the tree carried in the executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "app/tree.h"

namespace revazov {

// Resolves "." and ".." segments and repeated slashes of a rooted path; the
// result starts with "/" and never climbs above it.
std::string cleanPath(std::string_view path);

// One satisfiable range of a file: never empty, never past its end.
struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;
};

// The most ranges one request is served: past it the reply is 416 (RFC 9110,
// 14.2 and 15.5.17 let a server refuse an excessive number of small
// ranges). No browser or player asks for more than a few; every part costs
// a header and a buffer to send, and refusing is cheaper than the whole
// file, which ignoring the ranges would send. Ranges adding up to more than
// the file are still served as the whole file: that is what they ask for.
constexpr std::size_t maxRanges = 100;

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
