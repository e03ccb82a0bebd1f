#include "http/accept-failures.h"

#include <boost/asio/error.hpp>

namespace revazov {

bool peerLeftBeforeAccept(boost::system::error_code const& ec) {
  // ERROR_UNEXP_NET_ERR, as Wine reports a peer reset in the accept queue.
  // No POSIX accept gives this value (EBFONT on Linux).
  constexpr int wineResetInQueue = 59;
  return ec == boost::asio::error::connection_aborted || ec == boost::asio::error::connection_reset ||
         (ec.category() == boost::system::system_category() && ec.value() == wineResetInQueue);
}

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
