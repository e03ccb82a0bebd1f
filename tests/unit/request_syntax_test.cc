#include "http/request-syntax.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace revazov {
namespace {

struct Unescaped {
  std::string_view in;
  std::optional<std::string_view> out;  // none: refused
};

constexpr Unescaped unescapes[] = {
    {"", ""},
    {"/alive", "/alive"},
    {"/a%20b", "/a b"},
    {"/%61live", "/alive"},
    {"%2F%2f", "//"},  // either case of hex digit, and a slash is a slash
    {"100%25", "100%"},
    {"%2541", "%41"},  // resolved once, never again
    {std::string_view("%00"), std::string_view("\0", 1)},
    {"%", std::nullopt},
    {"abc%", std::nullopt},
    {"%4", std::nullopt},
    {"%G0", std::nullopt},
    {"%0g", std::nullopt},
    {"/a%zz/b", std::nullopt},
};

TEST(RequestSyntax, PercentEscapes) {
  for (auto const& [in, expected] : unescapes) {
    std::string out = "left over";
    bool const ok = unescapePercent(in, out);
    EXPECT_EQ(ok, expected.has_value()) << '"' << in << '"';
    if (ok && expected) {
      EXPECT_EQ(out, *expected) << '"' << in << '"';
    }
  }
}

struct Target {
  std::string_view target;
  bool ok;
  std::string_view path, rawQuery, host;  // host: what the target named, or what was there before
};

constexpr Target targets[] = {
    {"/", true, "/", "", "before"},
    {"/alive", true, "/alive", "", "before"},
    {"/a?b=c", true, "/a", "b=c", "before"},
    {"/a?", true, "/a", "", "before"},
    {"/%61live?x=%20&y", true, "/alive", "x=%20&y", "before"},  // the query stays raw
    {"/a?b?c", true, "/a", "b?c", "before"},
    {"*", true, "*", "", "before"},
    {"http://127.0.0.1:5/alive", true, "/alive", "", "127.0.0.1:5"},
    {"HTTP://h/x?q", true, "/x", "q", "h"},
    {"hTtPs://h/x", true, "/x", "", "h"},
    {"http://h", true, "", "", "h"},
    {"http://h?q=1", true, "", "q=1", "h"},
    {"", false, "", "", ""},
    {"alive", false, "", "", ""},
    {"ftp://h/x", false, "", "", ""},
    {"http:/h/x", false, "", "", ""},
    {"http:///x", false, "", "", ""},
    {"http://?q", false, "", "", ""},
    {"/a%zz", false, "", "", ""},
    {"http://h/%", false, "", "", ""},
};

TEST(RequestSyntax, RequestTargets) {
  for (auto const& t : targets) {
    Request req;
    req.host = "before";
    bool const ok = parseRequestTarget(t.target, req);
    EXPECT_EQ(ok, t.ok) << '"' << t.target << '"';
    if (!ok || !t.ok) continue;
    EXPECT_EQ(req.path, t.path) << t.target;
    EXPECT_EQ(req.rawQuery, t.rawQuery) << t.target;
    EXPECT_EQ(req.host, t.host) << t.target;
  }
}

struct Framing {
  std::string_view codings;  // the Transfer-Encoding values, joined by commas
  Coding coding;
};

constexpr Framing framings[] = {
    {"chunked", Coding::chunked},
    {"Chunked", Coding::chunked},
    {"CHUNKED", Coding::chunked},
    {" \tchunked\t ", Coding::chunked},
    {"chunked,", Coding::chunked},  // empty list elements count for nothing
    {", ,chunked", Coding::chunked},
    {"gzip, chunked", Coding::unknown},
    {"gzip,chunked", Coding::unknown},
    {"x-unknown, chunked", Coding::unknown},
    {"identity, chunked", Coding::unknown},
    {"chunked, chunked", Coding::unknown},
    {"", Coding::unframed},
    {" , ", Coding::unframed},
    {"identity", Coding::unframed},
    {"gzip", Coding::unframed},
    {"chunked, gzip", Coding::unframed},
    {"chunked)", Coding::unframed},  // Beast frames it as chunked; its end is not known
    {"chunkedx", Coding::unframed},
    {"chunke", Coding::unframed},
    {"xchunked", Coding::unframed},
    {"chunked;ext=1", Coding::unframed},
    {"gzip;q=1, chunked", Coding::unframed},  // a coding not plain stops the reading, wherever it stands
    {"a b, chunked", Coding::unframed},
    {"gzip, chunked, \"x\"", Coding::unframed},
};

TEST(RequestSyntax, TransferCodings) {
  for (auto const& [codings, coding] : framings) {
    EXPECT_EQ(codingOf(codings), coding) << '"' << codings << '"';
  }
}

}  // namespace
}  // namespace revazov
