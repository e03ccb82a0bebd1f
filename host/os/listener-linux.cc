// The listener's guard on Linux.
#include "os/platform.h"

namespace revazov::platform {

std::string guardListener(std::uintptr_t) {
  // Without SO_REUSEADDR no other socket can bind the port; nothing else
  // is needed here.
  return {};
}

}  // namespace revazov::platform
