// Beast's request parser, keeping of the head only what the host reads: the
// request line and the few fields the gate and the files look at. A head
// of many fields then costs no node per field, neither in time nor while
// its reply is written.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <string>

namespace revazov {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // What the head said, in its own words; each field's first value.
  struct Head {
    boost::beast::http::verb method = boost::beast::http::verb::unknown;
    std::string methodText;
    std::string target;
    unsigned version = 11;
    std::string host;
    std::size_t hosts = 0;  // Host fields seen
    std::string origin;
    std::string session;  // X-Revazov-Session
    std::string range;
    bool close = false;      // a Connection field of the head names "close"
    bool keepAlive = false;  // or "keep-alive"
    bool coded = false;    // it had a Transfer-Encoding
    std::string codings;   // every Transfer-Encoding value, joined by commas
  };

  // Fields past maxFields are not looked at; the head is then to be
  // refused as too large, once Beast has read it all (so that a malformed
  // one is told as such).
  explicit RequestParser(std::size_t maxFields) : maxFields_(maxFields) {}

  bool tooManyFields() const { return fields_ > maxFields_; }
  // Whether the connection may carry another request (RFC 9112 9.3): by
  // the head's Connection fields alone, where Beast's own flags would also
  // take a chunked body's trailer, which is never merged into the head
  // (RFC 9110 6.5.1), and would let an HTTP/1.0 keep-alive outweigh a close.
  bool persists() const { return !head_.close && (head_.version >= 11 || head_.keepAlive); }
  Head const& head() const { return head_; }
  Head& head() { return head_; }
  std::string const& body() const { return body_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view piece, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t maxFields_;
  std::size_t fields_ = 0;
  struct {
    bool origin = false, session = false, range = false;
  } seen_;
  Head head_;
  std::string body_;
};

}  // namespace revazov
