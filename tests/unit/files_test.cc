#include "app/files.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "app/mime.h"

namespace revazov {
namespace {

namespace http = boost::beast::http;
using testing::bodyText;
using testing::header;

#define ENTRY(path, text) TreeEntry{path, reinterpret_cast<unsigned char const*>(text), \
                                    reinterpret_cast<unsigned char const*>(text) + sizeof(text) - 1}
constexpr char zipHead[] = "PK\x03\x04\x14\x00\x00\x00";
TreeEntry const entries[] = {
    ENTRY("NOTES", "plain words\n"),
    ENTRY("app.mjs", "export {};\n"),
    ENTRY("blob", "\x01\x02\x03\x04"),
    ENTRY("digits.txt", "0123456789"),
    ENTRY("hand.task", zipHead),
    ENTRY("index.html", "<!doctype html><title>t</title>"),
    ENTRY("logo.PNG", "\x89PNG\r\n\x1A\n"),
    ENTRY("page", "<html><body>hi</body></html>"),
    ENTRY("style.css", "body{}"),
    ENTRY("wasm/index.html", "<p>inner</p>"),
    ENTRY("wasm/r.js", "var a;"),
    ENTRY("wasm/r.wasm", "\x00" "asm\x01\x00\x00\x00"),
};
Tree const tree(entries);

Reply serve(std::string path, std::string range = {}, std::string query = {}) {
  Request req;
  req.method = "GET";
  req.path = std::move(path);
  req.range = std::move(range);
  req.rawQuery = std::move(query);
  Reply reply;
  reply.set(http::field::cache_control, "no-store");
  reply.set("Referrer-Policy", "no-referrer");
  serveFile(tree, req, reply);
  return reply;
}

TEST(CleanPath, ResolvesDotsAndSlashesWithoutClimbingOut) {
  struct Case {
    char const* in;
    char const* out;
  } const cases[] = {
      {"/", "/"},          {"", "/"},           {"/a//b", "/a/b"},   {"/a/./b/", "/a/b"},
      {"/a/../b", "/b"},   {"/../../etc", "/etc"}, {"/a/b/../..", "/"}, {"/..", "/"},
      {"/.../x", "/.../x"},
  };
  for (auto const& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(FileService, ContentTypesByExtensionThenByContent) {
  struct Case {
    char const* path;
    char const* type;
  } const cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/app.mjs", "text/javascript; charset=utf-8"},
      {"/wasm/r.js", "text/javascript; charset=utf-8"},
      {"/wasm/r.wasm", "application/wasm"},
      {"/logo.PNG", "image/png"},
      {"/hand.task", "application/octet-stream"},  // a zip archive: served as opaque bytes
      {"/blob", "application/octet-stream"},
      {"/NOTES", "text/plain; charset=utf-8"},
      {"/page", "text/html; charset=utf-8"},
  };
  for (auto const& c : cases) {
    auto const reply = serve(c.path);
    EXPECT_EQ(reply.result(), http::status::ok) << c.path;
    EXPECT_EQ(header(reply, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(header(reply, "Accept-Ranges"), "bytes") << c.path;
    EXPECT_EQ(header(reply, "Last-Modified"), "<none>") << c.path;
    EXPECT_EQ(header(reply, "Etag"), "<none>") << c.path;
    EXPECT_EQ(header(reply, "Cache-Control"), "no-store") << c.path;
  }
  auto const page = serve("/");
  EXPECT_EQ(bodyText(page), "<!doctype html><title>t</title>");
  EXPECT_EQ(header(page, "Content-Length"), "31");
}

TEST(ContentDetection, LooksAtTheFirst512Bytes) {
  EXPECT_EQ(detectContentType(""), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType("  <!DOCTYPE html>"), "text/html; charset=utf-8");
  EXPECT_EQ(detectContentType("GIF89a...."), "image/gif");
  EXPECT_EQ(detectContentType(std::string(512, 'a') + '\x01'), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType(std::string(511, 'a') + '\x01'), "application/octet-stream");
  EXPECT_EQ(typeByExtension("a/b.tar.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(typeByExtension("dir.css/file"), "");
}

TEST(FileService, RedirectsKeepTheQuery) {
  struct Case {
    char const* path;
    char const* query;
    char const* location;
  } const cases[] = {
      {"/index.html", "", "./"},
      {"/wasm/index.html", "", "./"},
      {"/index.html", "a=1", "./?a=1"},
      {"/wasm", "", "wasm/"},
      {"/wasm", "x=1&y", "wasm/?x=1&y"},
      {"/style.css/../wasm", "", "wasm/"},
  };
  for (auto const& c : cases) {
    auto const reply = serve(c.path, {}, c.query);
    EXPECT_EQ(reply.result(), http::status::moved_permanently) << c.path;
    EXPECT_EQ(header(reply, "Location"), c.location) << c.path;
    EXPECT_EQ(reply.body().size(), 0u);
  }
}

TEST(FileService, PathsStayInsideTheTree) {
  EXPECT_EQ(serve("/wasm/../style.css").result(), http::status::ok);
  EXPECT_EQ(serve("//style.css").result(), http::status::ok);
  EXPECT_EQ(serve("style.css").result(), http::status::ok);  // leading slash added
  EXPECT_EQ(serve("/../../../etc/passwd").result(), http::status::not_found);
  EXPECT_EQ(serve("/../style.css").result(), http::status::ok);
}

TEST(FileService, MissingFileDropsCacheControlOnly) {
  auto const reply = serve("/nothing.js");
  EXPECT_EQ(reply.result(), http::status::not_found);
  EXPECT_EQ(bodyText(reply), "404 page not found\n");
  EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(reply, "Cache-Control"), "<none>");
  EXPECT_EQ(header(reply, "Referrer-Policy"), "no-referrer");
}

TEST(FileService, SingleRanges) {
  struct Case {
    char const* range;
    char const* contentRange;
    char const* body;
  } const cases[] = {
      {"bytes=0-3", "bytes 0-3/10", "0123"},
      {"bytes=7-", "bytes 7-9/10", "789"},
      {"bytes=-3", "bytes 7-9/10", "789"},
      {"bytes=-30", "bytes 0-9/10", "0123456789"},
      {"bytes=8-100", "bytes 8-9/10", "89"},
      {"bytes= 2-2 ", "bytes 2-2/10", "2"},
      {"bytes=20-,1-1", "bytes 1-1/10", "1"},  // the one that can be met
  };
  for (auto const& c : cases) {
    auto const reply = serve("/digits.txt", c.range);
    EXPECT_EQ(reply.result(), http::status::partial_content) << c.range;
    EXPECT_EQ(header(reply, "Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(bodyText(reply), c.body) << c.range;
    EXPECT_EQ(header(reply, "Content-Length"), std::to_string(std::strlen(c.body)));
  }
}

TEST(FileService, MultipleRangesAsMultipart) {
  auto const reply = serve("/digits.txt", "bytes=0-1,5-6");
  ASSERT_EQ(reply.result(), http::status::partial_content);
  auto const type = header(reply, "Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  auto const b = type.substr(type.find('=') + 1);
  EXPECT_EQ(bodyText(reply),
            "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                "\r\n--" + b + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                "\r\n--" + b + "--\r\n");
  EXPECT_EQ(header(reply, "Content-Length"), std::to_string(reply.body().size()));
}

TEST(FileService, UnsatisfiableAndInvalidRanges) {
  for (auto const* range : {"bytes=10-", "bytes=10-20,30-", "bytes=-0"}) {
    auto const reply = serve("/digits.txt", range);
    EXPECT_EQ(reply.result(), http::status::range_not_satisfiable) << range;
    EXPECT_EQ(header(reply, "Content-Range"), "bytes */10") << range;
  }
  for (auto const* range : {"bytes=abc", "items=0-1", "bytes=3-1", "bytes=1", "bytes=--1", "bytes=1-x"}) {
    auto const reply = serve("/digits.txt", range);
    EXPECT_EQ(reply.result(), http::status::range_not_satisfiable) << range;
    EXPECT_EQ(bodyText(reply), "invalid range\n") << range;
  }
}

TEST(FileService, RangeFloodIsServedWhole) {
  std::string flood = "bytes=0-";
  for (int i = 0; i < 2000; ++i) flood += ",0-";
  auto const reply = serve("/digits.txt", flood);
  EXPECT_EQ(reply.result(), http::status::ok);
  EXPECT_EQ(bodyText(reply), "0123456789");
  EXPECT_EQ(reply.body().count(), 1u);
}

// One-byte ranges, every other byte of a file of 4,000: served up to the
// bound, refused past it.
TEST(FileService, ManyRangesUpToTheBound) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += static_cast<char>('a' + i % 26);
  auto const* bytes = reinterpret_cast<unsigned char const*>(text.data());
  TreeEntry const entry{"long.txt", bytes, bytes + text.size()};
  Tree const one(std::span<TreeEntry const>(&entry, 1));
  struct Case {
    std::size_t ranges;
    http::status status;
  } const cases[] = {
      {2, http::status::partial_content},
      {maxRanges, http::status::partial_content},
      {maxRanges + 1, http::status::range_not_satisfiable},
      {1000, http::status::range_not_satisfiable},
  };
  for (auto const& c : cases) {
    Request req;
    req.method = "GET";
    req.path = "/long.txt";
    req.range = "bytes=";
    for (std::size_t i = 0; i < c.ranges; ++i) {
      req.range += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    }
    Reply reply;
    serveFile(one, req, reply);
    EXPECT_EQ(reply.result(), c.status) << c.ranges;
    if (c.status == http::status::range_not_satisfiable) {
      EXPECT_EQ(header(reply, "Content-Range"), "bytes */4000") << c.ranges;
      EXPECT_EQ(bodyText(reply), "invalid range: too many ranges\n") << c.ranges;
      continue;
    }
    auto const type = header(reply, "Content-Type");
    auto const b = type.substr(type.find('=') + 1);
    std::string expected;
    for (std::size_t i = 0; i < c.ranges; ++i) {
      auto const at = std::to_string(2 * i);
      expected += (i ? "\r\n--" : "--") + b + "\r\nContent-Range: bytes " + at + "-" + at +
                  "/4000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text[2 * i];
    }
    expected += "\r\n--" + b + "--\r\n";
    EXPECT_EQ(bodyText(reply), expected) << c.ranges;
  }
}

}  // namespace
}  // namespace revazov
