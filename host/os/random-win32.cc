// The secure random source on Windows: bcrypt's system-preferred generator.
#include "os/platform.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>

namespace revazov::platform {

bool secureRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto const chunk = static_cast<ULONG>(std::min<std::size_t>(out.size(), ULONG_MAX));
    NTSTATUS const status = BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return false;
    out = out.subspan(chunk);
  }
  return true;
}

}  // namespace revazov::platform
