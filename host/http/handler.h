// The handler interface: what the HTTP layer hands its one handler (the
// gate) for each request and gets back from it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "http/field-pool.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace revazov {

// A reply body made of pieces: views of the executable's read-only data,
// which are never copied, and a few texts of its own (multipart headers).
struct PiecesBody {
  class value_type {
   public:
    void append(std::string_view staticBytes) { pieces_.push_back({staticBytes, -1}); }
    void appendText(std::string text) {
      owned_.push_back(std::move(text));
      pieces_.push_back({{}, static_cast<int>(owned_.size() - 1)});
    }
    void clear() {
      pieces_.clear();
      owned_.clear();
    }
    std::size_t count() const { return pieces_.size(); }
    std::string_view piece(std::size_t i) const {
      auto const& p = pieces_[i];
      return p.owned < 0 ? p.view : std::string_view(owned_[static_cast<std::size_t>(p.owned)]);
    }
    std::uint64_t size() const {
      std::uint64_t n = 0;
      for (std::size_t i = 0; i < count(); ++i) n += piece(i).size();
      return n;
    }

   private:
    struct Piece {
      std::string_view view;
      int owned;  // index into owned_, so moving the body never leaves a view dangling
    };
    // Empty vectors allocate nothing, and most replies have one piece or none.
    std::vector<Piece> pieces_;
    std::vector<std::string> owned_;
  };

  static std::uint64_t size(value_type const& body) { return body.size(); }

  class writer {
   public:
    // For Beast's serializer; the connection writes replies itself. Pieces
    // handed out per call: asio gathers up to 64 buffers into one send, so
    // a reply of many small pieces takes a few sends, not one a piece.
    static constexpr std::size_t batch = 64;
    using const_buffers_type = std::span<boost::asio::const_buffer const>;

    template <bool isRequest, class Fields>
    writer(boost::beast::http::header<isRequest, Fields> const&, value_type const& body) : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (; next_ < body_.count() && n < batch; ++next_) {
        auto const p = body_.piece(next_);
        if (!p.empty()) buffers_[n++] = boost::asio::const_buffer(p.data(), p.size());
      }
      while (next_ < body_.count() && body_.piece(next_).empty()) ++next_;
      if (n == 0) return boost::none;
      return std::pair{const_buffers_type(buffers_.data(), n), next_ < body_.count()};
    }

   private:
    value_type const& body_;
    std::size_t next_ = 0;
    // What the last call handed out; the serializer reads it until the next.
    std::array<boost::asio::const_buffer, batch> buffers_;
  };
};

using Fields = boost::beast::http::basic_fields<FieldAllocator<char>>;
using Reply = boost::beast::http::response<PiecesBody, Fields>;

// The parts of a request the gate reads.
struct Request {
  std::string method;
  std::string path;      // percent-escapes resolved
  std::string rawQuery;  // without "?"; empty when there is none
  std::string host;
  std::string origin;    // first value, empty when missing
  std::string session;   // first X-Revazov-Session value, empty when missing
  std::string range;     // first Range value, empty when missing
};

// Reading the body happens only when the gate asks, through a limit.
struct Body {
  enum class Status { read, tooLarge, failed } status = Status::read;
  std::string bytes;
};
using BodyReader = std::function<boost::asio::awaitable<Body>(std::size_t limit)>;

// A reply, and whether the server is to be closed once it is written out.
struct Answer {
  Reply reply;
  bool closeServer = false;
  // When set, the whole reply as it goes on the wire, in place of reply:
  // one that never changes, put together once, that leaves the connection
  // open. Lives as long as the handler.
  std::string_view prepared;
};

// Called once per request on its connection's thread; exactly one answer.
using Handler = std::function<boost::asio::awaitable<Answer>(Request const&, BodyReader)>;

}  // namespace revazov
