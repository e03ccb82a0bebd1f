#include "http/request-syntax.h"

#include "ascii.h"

#include <algorithm>

namespace revazov {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 9110 5.6.2.
bool isToken(std::string_view s) {
  constexpr std::string_view punctuation = "!#$%&'*+-.^_`|~";
  return std::ranges::all_of(s, [punctuation](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           punctuation.find(c) != std::string_view::npos;
  });
}

}  // namespace

bool unescapePercent(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    int const hi = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
    int const lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool parseRequestTarget(std::string_view target, Request& out) {
  if (target.empty()) return false;
  std::string_view rest = target;
  if (target != "*" && target.front() != '/') {
    std::size_t schemeEnd = 0;
    if (startsWithIgnoringCase(target, "http://")) {
      schemeEnd = 7;
    } else if (startsWithIgnoringCase(target, "https://")) {
      schemeEnd = 8;
    } else {
      return false;
    }
    auto const authorityEnd = target.find_first_of("/?", schemeEnd);
    auto const authority = target.substr(schemeEnd, authorityEnd - schemeEnd);
    if (authority.empty()) return false;
    out.host = std::string(authority);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : target.substr(authorityEnd);
  }
  auto const q = rest.find('?');
  out.rawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return unescapePercent(rest.substr(0, q), out.path);
}

Coding codingOf(std::string_view codings) {
  std::string_view last;
  std::size_t count = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= codings.size(); ++i) {
    if (i < codings.size() && codings[i] != ',') continue;
    auto const item = trimSpacesAndTabs(codings.substr(from, i - from));
    if (!item.empty()) {
      if (!isToken(item)) return Coding::unframed;
      last = item;
      ++count;
    }
    from = i + 1;
  }
  // Exactly chunked: "chunkedx" is a coding of its own, not understood.
  if (!equalsIgnoringCase(last, "chunked")) return Coding::unframed;
  return count == 1 ? Coding::chunked : Coding::unknown;
}

}  // namespace revazov
