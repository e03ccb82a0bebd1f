#include "app/files.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <mutex>
#include <vector>

#include "app/mime.h"
#include "ascii.h"

namespace revazov {
namespace http = boost::beast::http;
namespace {

void redirect(Reply& reply, Request const& req, std::string target) {
  if (!req.rawQuery.empty()) target += "?" + req.rawQuery;
  reply.result(http::status::moved_permanently);
  reply.set(http::field::location, target);
  reply.body().clear();
  reply.prepare_payload();
}

void notFound(Reply& reply) {
  for (auto const f : {http::field::cache_control, http::field::content_encoding, http::field::etag,
                       http::field::last_modified}) {
    reply.erase(f);
  }
  errorReply(reply, http::status::not_found, "404 page not found");
}

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto const [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

RangeError parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return RangeError::invalid;
  header.remove_prefix(unit.size());
  bool droppedAny = false;
  while (true) {
    auto const comma = header.find(',');
    auto const part = trimSpacesAndTabs(header.substr(0, comma));
    if (!part.empty()) {
      auto const dash = part.find('-');
      if (dash == std::string_view::npos) return RangeError::invalid;
      auto const first = trimSpacesAndTabs(part.substr(0, dash));
      auto const last = trimSpacesAndTabs(part.substr(dash + 1));
      if (first.empty()) {
        // The final N bytes.
        auto const n = parseNumber(last);
        if (!n) return RangeError::invalid;
        if (*n == 0 || size == 0) {
          droppedAny = true;
        } else {
          auto const len = std::min(*n, size);
          out.push_back({size - len, len});
        }
      } else {
        auto const start = parseNumber(first);
        if (!start) return RangeError::invalid;
        if (*start >= size) {
          droppedAny = true;
        } else if (last.empty()) {
          out.push_back({*start, size - *start});
        } else {
          auto end = parseNumber(last);
          if (!end || *start > *end) return RangeError::invalid;
          if (*end >= size) end = size - 1;
          out.push_back({*start, *end - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (out.empty() && droppedAny) return RangeError::noOverlap;
  return RangeError::none;
}

namespace {

std::string boundary() {
  static std::mutex lock;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard const hold(lock);
  constexpr char digits[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 30; ++i) b += digits[engine() & 0x0F];
  return b;
}

std::string contentRange(ByteRange const& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

void serveContent(Reply& reply, Request const& req, std::string_view name, std::string_view data) {
  auto type = typeByExtension(name);
  if (type.empty()) type = detectContentType(data);
  std::uint64_t const size = data.size();

  std::vector<ByteRange> ranges;
  if (!req.range.empty()) {
    switch (parseRanges(req.range, size, ranges)) {
      case RangeError::invalid:
        errorReply(reply, http::status::range_not_satisfiable, "invalid range");
        return;
      case RangeError::noOverlap:
        reply.set(http::field::content_range, "bytes */" + std::to_string(size));
        errorReply(reply, http::status::range_not_satisfiable, "invalid range: failed to overlap");
        return;
      case RangeError::none:
        break;
    }
    // Asking for more bytes than the file has, overlaps and all, buys
    // nothing but work: serve the whole file instead.
    std::uint64_t sum = 0;
    for (auto const& r : ranges) sum += r.length;
    if (sum > size) ranges.clear();
    if (ranges.size() > maxRanges) {
      reply.set(http::field::content_range, "bytes */" + std::to_string(size));
      errorReply(reply, http::status::range_not_satisfiable, "invalid range: too many ranges");
      return;
    }
  }

  reply.set(http::field::accept_ranges, "bytes");
  reply.body().clear();
  if (ranges.size() == 1) {
    auto const& r = ranges.front();
    reply.result(http::status::partial_content);
    reply.set(http::field::content_range, contentRange(r, size));
    reply.set(http::field::content_type, type);
    reply.body().append(data.substr(r.start, r.length));
  } else if (ranges.size() > 1) {
    auto const b = boundary();
    reply.result(http::status::partial_content);
    reply.set(http::field::content_type, "multipart/byteranges; boundary=" + b);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      reply.body().appendText((i == 0 ? "--" : "\r\n--") + b + "\r\nContent-Range: " +
                              contentRange(ranges[i], size) + "\r\nContent-Type: " + std::string(type) +
                              "\r\n\r\n");
      reply.body().append(data.substr(ranges[i].start, ranges[i].length));
    }
    reply.body().appendText("\r\n--" + b + "--\r\n");
  } else {
    reply.result(http::status::ok);
    reply.set(http::field::content_type, type);
    reply.body().append(data);
  }
  reply.prepare_payload();
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto const slash = path.find('/', i);
    auto const seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (auto const p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

void errorReply(Reply& reply, http::status status, std::string_view message) {
  reply.result(status);
  reply.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.set("X-Content-Type-Options", "nosniff");
  reply.erase(http::field::content_length);
  reply.body().clear();
  reply.body().appendText(std::string(message) + "\n");
  reply.prepare_payload();
}

void serveFile(Tree const& tree, Request const& req, Reply& reply) {
  std::string const url = req.path.starts_with('/') ? req.path : "/" + req.path;
  if (url.ends_with("/index.html")) return redirect(reply, req, "./");

  auto const name = cleanPath(url);
  auto node = tree.find(std::string_view(name).substr(1));
  std::string file = name;
  if (node.kind == Tree::Kind::folder) {
    if (!url.ends_with('/')) {
      auto const base = name.substr(name.rfind('/') + 1);
      return redirect(reply, req, base + "/");
    }
    // A folder is served by its index page, never by a listing.
    file = (name == "/" ? "" : name) + "/index.html";
    node = tree.find(std::string_view(file).substr(1));
  }
  if (node.kind != Tree::Kind::file) return notFound(reply);
  serveContent(reply, req, file, node.data);
}

}  // namespace revazov
