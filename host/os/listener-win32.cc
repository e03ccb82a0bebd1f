// The listener's guard on Windows.
#include "os/platform.h"

#include <winsock2.h>

#include <string>

namespace revazov::platform {

std::string guardListener(std::uintptr_t nativeSocket) {
  // Exclusive use rather than address reuse: nobody else may bind the port,
  // not even with SO_REUSEADDR.
  BOOL const on = TRUE;
  if (setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<char const*>(&on), sizeof on) != 0) {
    return "SO_EXCLUSIVEADDRUSE failed with error " + std::to_string(WSAGetLastError());
  }
  return {};
}

}  // namespace revazov::platform
