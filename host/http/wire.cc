#include "http/wire.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace revazov {
namespace http = boost::beast::http;

void appendHead(Reply const& reply, std::string& out) {
  auto const reason = reply.reason();
  std::size_t size = 9 + 4 + reason.size() + 2 + 2;
  for (auto const& field : reply) size += field.name_string().size() + 2 + field.value().size() + 2;
  out.reserve(out.size() + size);
  out += reply.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(reply.result_int());
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (auto const& field : reply) {
    out.append(field.name_string().data(), field.name_string().size());
    out += ": ";
    out.append(field.value().data(), field.value().size());
    out += "\r\n";
  }
  out += "\r\n";
}

std::string wireOf(Reply const& reply) {
  std::string out;
  appendHead(reply, out);
  for (std::size_t i = 0; i < reply.body().count(); ++i) out += reply.body().piece(i);
  return out;
}

std::optional<Reply> replyOf(std::string_view wire) {
  http::response_parser<http::string_body, FieldAllocator<char>> parser;
  parser.eager(true);
  boost::system::error_code ec;
  auto const used = parser.put(boost::asio::buffer(wire.data(), wire.size()), ec);
  if (ec || !parser.is_done() || used != wire.size()) return std::nullopt;
  auto const& read = parser.get();
  Reply reply;
  reply.version(read.version());
  reply.result(read.result_int());
  for (auto const& field : read) reply.insert(field.name_string(), field.value());
  if (!read.body().empty()) reply.body().appendText(read.body());
  return reply;
}

}  // namespace revazov
