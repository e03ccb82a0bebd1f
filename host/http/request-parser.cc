#include "http/request-parser.h"

#include "ascii.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace revazov {
namespace http = boost::beast::http;
namespace {
constexpr std::string_view sessionField = "X-Revazov-Session";
}  // namespace

void RequestParser::on_request_impl(http::verb method, boost::beast::string_view methodText,
                                    boost::beast::string_view target, int version, boost::beast::error_code&) {
  head_.method = method;
  head_.methodText.assign(methodText.data(), methodText.size());
  head_.target.assign(target.data(), target.size());
  head_.version = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view nameText,
                                  boost::beast::string_view value, boost::beast::error_code&) {
  // A chunked body's trailer: Beast parses it, within the body's bounds,
  // and nothing of it is kept or counted with the head.
  if (is_header_done()) return;
  if (++fields_ > maxFields_) return;  // the head is refused once whole
  auto const keepFirst = [value](std::string& out, bool& seen) {
    if (!seen) out.assign(value.data(), value.size());
    seen = true;
  };
  switch (name) {
    case http::field::host:
      if (head_.hosts++ == 0) head_.host.assign(value.data(), value.size());
      break;
    case http::field::origin: keepFirst(head_.origin, seen_.origin); break;
    case http::field::range: keepFirst(head_.range, seen_.range); break;
    // Beast has checked the list's syntax.
    case http::field::connection:
      for (auto const& option : http::token_list{value}) {
        if (equalsIgnoringCase(option, "close")) head_.close = true;
        if (equalsIgnoringCase(option, "keep-alive")) head_.keepAlive = true;
      }
      break;
    case http::field::transfer_encoding:
      if (head_.coded) head_.codings += ',';
      head_.codings.append(value.data(), value.size());
      head_.coded = true;
      break;
    case http::field::unknown:
      if (equalsIgnoringCase(nameText, sessionField)) keepFirst(head_.session, seen_.session);
      break;
    default: break;
  }
}

// As Beast's string body does: room for a declared length at once. The
// connection has bounded the length before any of the body is parsed.
void RequestParser::on_body_init_impl(boost::optional<std::uint64_t> const& length, boost::beast::error_code& ec) {
  if (!length) return;
  if (*length > body_.max_size()) {
    ec = http::error::buffer_overflow;
    return;
  }
  body_.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view piece, boost::beast::error_code&) {
  body_.append(piece.data(), piece.size());
  return piece.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece,
                                              boost::beast::error_code&) {
  body_.append(piece.data(), piece.size());
  return piece.size();
}

}  // namespace revazov
