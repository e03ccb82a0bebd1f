// The static-file service over the tree carried in the executable.
#pragma once

#include <string>
#include <string_view>

#include "message.h"
#include "tree.h"

namespace revazov {

// Resolves "." and ".." segments and repeated slashes of a rooted path; the
// result starts with "/" and never climbs above it.
std::string cleanPath(std::string_view path);

// The error reply form: status, a plain-text one-line message, no sniffing.
void errorReply(Reply& reply, boost::beast::http::status status, std::string_view message);

// Serves req from tree into reply, which may already carry headers of the
// caller's (kept, except that a missing file drops Cache-Control).
void serveFile(Tree const& tree, Request const& req, Reply& reply);

}  // namespace revazov
