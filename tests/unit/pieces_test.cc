// A reply body of many pieces, as the serializer hands it to the socket.
#include "http/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/serializer.hpp>

#include <string>

namespace revazov {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct Shape {
  char const* name;
  std::size_t pieces;       // one byte of data each, a text before each
  bool emptyBetween;        // an empty piece after every data piece
};
constexpr Shape shapes[] = {
    {"one piece", 1, false},
    {"a few ranges", 10, false},
    {"a hundred ranges", 100, true},
    {"a thousand ranges", 1000, false},
    {"a thousand ranges with empty pieces", 1000, true},
};

std::string_view const data = "0123456789";

PiecesBody::value_type bodyOf(Shape const& s, std::string& expected) {
  PiecesBody::value_type body;
  for (std::size_t i = 0; i < s.pieces; ++i) {
    auto text = "\r\n--b\r\nContent-Range: bytes " + std::to_string(i % 10) + "\r\n\r\n";
    expected += text;
    body.appendText(std::move(text));
    body.append(data.substr(i % 10, 1));
    expected += data.substr(i % 10, 1);
    if (s.emptyBetween) body.append({});
  }
  body.appendText("\r\n--b--\r\n");
  expected += "\r\n--b--\r\n";
  return body;
}

std::size_t nonEmpty(PiecesBody::value_type const& body) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < body.count(); ++i) n += body.piece(i).empty() ? 0 : 1;
  return n;
}

// The buffers one gathered send takes (asio's bound on a call).
constexpr std::size_t gathered = 64;
constexpr std::size_t callsFor(std::size_t buffers) { return (buffers + gathered - 1) / gathered; }

TEST(PiecesWriter, HandsOutManyPiecesPerCall) {
  for (auto const& s : shapes) {
    std::string expected;
    Reply reply;
    reply.body() = bodyOf(s, expected);
    PiecesBody::writer writer(reply.base(), reply.body());
    boost::beast::error_code ec;
    writer.init(ec);
    ASSERT_FALSE(ec) << s.name;
    std::string got;
    std::size_t calls = 0;
    for (bool more = true; more;) {
      auto const next = writer.get(ec);
      ASSERT_FALSE(ec) << s.name;
      if (!next) break;
      ++calls;
      for (auto it = asio::buffer_sequence_begin(next->first); it != asio::buffer_sequence_end(next->first); ++it) {
        asio::const_buffer const b = *it;
        EXPECT_GT(b.size(), 0u) << s.name;
        got.append(static_cast<char const*>(b.data()), b.size());
      }
      more = next->second;
    }
    EXPECT_EQ(got, expected) << s.name;
    EXPECT_EQ(calls, callsFor(nonEmpty(reply.body()))) << s.name;
    EXPECT_FALSE(writer.get(ec)) << s.name;
  }
}

// What one gathered send would be given: the head goes with the first pieces.
TEST(PiecesWriter, TheSerializerGathersHeadAndPieces) {
  for (auto const& s : shapes) {
    std::string expected;
    Reply reply{http::status::partial_content, 11};
    reply.set(http::field::content_type, "multipart/byteranges; boundary=b");
    reply.body() = bodyOf(s, expected);
    reply.prepare_payload();
    http::response_serializer<PiecesBody, Fields> serializer(reply);
    boost::beast::error_code ec;
    std::string got;
    std::size_t visits = 0;
    while (!serializer.is_done()) {
      std::size_t taken = 0;
      serializer.next(ec, [&](boost::beast::error_code&, auto const& buffers) {
        ++visits;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
          asio::const_buffer const b = *it;
          got.append(static_cast<char const*>(b.data()), b.size());
          taken += b.size();
        }
      });
      ASSERT_FALSE(ec) << s.name;
      serializer.consume(taken);
    }
    auto const headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << s.name;
    EXPECT_EQ(got.substr(headEnd + 4), expected) << s.name;
    // Pieces past the first call's come in calls of their own, each gathered.
    EXPECT_LE(visits, callsFor(nonEmpty(reply.body())) + 1) << s.name;
  }
}

}  // namespace
}  // namespace revazov
