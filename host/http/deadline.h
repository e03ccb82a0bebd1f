// The time limit of a connection's current operation, on one timer per
// connection. Moving the limit later costs nothing: the armed wait is left
// alone and, when it fires, re-armed for the limit then in force. A limit
// acts only on the operation it was set for: once that operation is over,
// a wait that fires finds nothing due.
//
// When a limit fires it cancels what is pending on the socket (and, for
// Expiry::close, closes it). An operation made of several reads may have
// none pending at that moment, when the peer keeps sending: it must ask
// expired() after each read, which is true from the due time on.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace revazov {

class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  using Clock = std::chrono::steady_clock;
  // What running out of time does to the socket: close drops the
  // connection, cancel ends only the operation, so a reply can still go out.
  enum class Expiry { close, cancel };

  explicit Deadline(boost::asio::ip::tcp::socket& socket) : socket_(socket), timer_(socket.get_executor()) {}

  // Everything here runs on the socket's own thread.
  void set(Clock::time_point due, Expiry expiry) {
    due_ = due;
    expiry_ = expiry;
    expired_ = false;
    if (!waiting_ || due < armed_) arm(due);
  }
  void clear() { due_ = Clock::time_point::max(); }
  // Called when the connection ends: no wait may outlive it doing anything.
  void stop() {
    clear();
    timer_.cancel();
  }
  // The current operation's limit has passed, whether or not the wait has
  // fired yet; after clear(), whether the last limit fired.
  bool expired() const { return expired_ || Clock::now() >= due_; }

 private:
  void arm(Clock::time_point at) {
    armed_ = at;
    waiting_ = true;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), at](boost::system::error_code const& ec) {
      if (ec || self->armed_ != at) return;  // cancelled, or replaced by an earlier limit
      self->waiting_ = false;
      if (self->due_ == Clock::time_point::max()) return;
      if (Clock::now() < self->due_) {
        self->arm(self->due_);
        return;
      }
      self->clear();
      self->expired_ = true;
      boost::system::error_code ignored;
      // Cancel first: on some stacks a close alone leaves an overlapped
      // send pending for as long as the peer keeps its window shut.
      self->socket_.cancel(ignored);
      if (self->expiry_ == Expiry::close) self->socket_.close(ignored);
    });
  }

  boost::asio::ip::tcp::socket& socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  Expiry expiry_ = Expiry::close;
  bool waiting_ = false;
  bool expired_ = false;
};

}  // namespace revazov
