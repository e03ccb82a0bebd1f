// Replies are written from memory on Windows: the tree's pages are the
// executable's own, mapped read-only, and are copied once into the socket.
#include "os/platform.h"

namespace revazov::platform {

std::int64_t ownFileOffset(void const*, std::size_t) { return -1; }

std::int64_t sendOwnFile(std::uintptr_t, std::int64_t, std::size_t) { return -1; }

}  // namespace revazov::platform
