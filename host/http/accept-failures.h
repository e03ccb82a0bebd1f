// Accept failures as lines for the error stream. Each failure is still
// told of, but a burst's first line comes at once and the rest at most one
// line a second, each with the count held back since the line before: a
// storm of peers that reset before they are taken cannot flood the console.
// Pure: the caller passes the time and prints what it is given.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace revazov {

// Whether a failed accept means only that one peer left before it was
// taken: nothing runs short, so it is tried again at once. Linux hands such
// a peer over and Windows (through Asio) takes it silently; Wine fails the
// accept with its own code, once for each.
bool peerLeftBeforeAccept(boost::system::error_code const& ec);

class AcceptFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds interval{1};

  // An accept that failed and is tried again after `retry`: the line to
  // print now, if one is due.
  std::optional<std::string> failed(Clock::time_point now, std::string_view what, std::chrono::milliseconds retry);
  // An accept that worked: a line with the failures held back, once the
  // interval since the last line has passed.
  std::optional<std::string> accepted(Clock::time_point now);

 private:
  bool due(Clock::time_point now) const { return !last_ || now - *last_ >= interval; }

  std::optional<Clock::time_point> last_;  // when the last line was given
  std::size_t held_ = 0;                   // failures since then without a line
};

}  // namespace revazov
