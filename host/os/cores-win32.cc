// The processors this process may run on, on Windows: its affinity mask.
#include "os/platform.h"

#include <windows.h>

namespace revazov::platform {

unsigned usableCores() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  unsigned count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

}  // namespace revazov::platform
