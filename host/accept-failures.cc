#include "accept-failures.h"

namespace revazov {

std::optional<std::string> AcceptFailureLog::failed(Clock::time_point now, std::string_view what,
                                                     std::chrono::milliseconds retry) {
  if (!due(now)) {
    ++held_;
    return std::nullopt;
  }
  std::string line = "http: Accept error: ";
  line += what;
  line += "; retrying in " + std::to_string(retry.count()) + "ms";
  if (held_ > 0) line += " (" + std::to_string(held_) + " more since the last line)";
  last_ = now;
  held_ = 0;
  return line;
}

std::optional<std::string> AcceptFailureLog::accepted(Clock::time_point now) {
  if (held_ == 0 || !due(now)) return std::nullopt;
  std::string line = "http: Accept error: " + std::to_string(held_) + " more since the last line; accepting again";
  last_ = now;
  held_ = 0;
  return line;
}

}  // namespace revazov
