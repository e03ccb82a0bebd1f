// The processors this process may run on, on Linux: its affinity mask,
// which a container or taskset narrows below the machine's count.
#include "os/platform.h"

#include <sched.h>

#include <algorithm>

namespace revazov::platform {

unsigned usableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&cores), 1));
}

}  // namespace revazov::platform
