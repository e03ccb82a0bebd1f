// The secure random source on Linux: getrandom, which blocks only until
// the kernel's pool is first seeded.
#include "os/platform.h"

#include <errno.h>
#include <sys/random.h>

namespace revazov::platform {

bool secureRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t const got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace revazov::platform
