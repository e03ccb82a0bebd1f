// A reply as it goes on the wire, and back: the head the connection
// writes, and whole replies put together once for answers that never
// change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace revazov {

// Status line, fields in their order, empty line; appended to out.
void appendHead(Reply const& reply, std::string& out);

// The head and the whole body.
std::string wireOf(Reply const& reply);

// A whole reply read back from its wire form; none when the bytes are not
// exactly one reply.
std::optional<Reply> replyOf(std::string_view wire);

}  // namespace revazov
