// Byte ranges over a file whose size the input picks: a range never reaches
// outside its file, and what is served is exactly what the reply says.
#include <charconv>
#include <optional>

#include "fakes.h"
#include "app/files.h"
#include "fuzz.h"

namespace revazov::fuzz {
namespace {

namespace http = boost::beast::http;

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto const [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes a-b/size" as the reply states it.
std::optional<ByteRange> statedRange(std::string_view value, std::uint64_t size) {
  constexpr std::string_view unit = "bytes ";
  if (!value.starts_with(unit)) return std::nullopt;
  value.remove_prefix(unit.size());
  auto const dash = value.find('-');
  auto const slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto const a = number(value.substr(0, dash));
  auto const b = number(value.substr(dash + 1, slash - dash - 1));
  auto const n = number(value.substr(slash + 1));
  if (!a || !b || !n || *n != size || *a > *b || *b >= size) return std::nullopt;
  return ByteRange{*a, *b - *a + 1};
}

struct Part {
  std::optional<ByteRange> range;
  std::string_view bytes;
};

// The parts of a multipart/byteranges body, or nothing when it is not one.
std::optional<std::vector<Part>> multipart(std::string_view body, std::string_view boundary, std::uint64_t size) {
  std::vector<Part> parts;
  std::string const open = "--" + std::string(boundary);
  std::string const next = "\r\n" + open;
  if (!body.starts_with(open)) return std::nullopt;
  std::size_t at = open.size();
  while (true) {
    if (body.substr(at) == "--\r\n") return parts;
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    auto const headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) return std::nullopt;
    auto const head = body.substr(at + 2, headEnd - at - 2);
    constexpr std::string_view key = "Content-Range: ";
    auto const k = head.find(key);
    if (k == std::string_view::npos) return std::nullopt;
    auto const line = head.substr(k + key.size(), head.find("\r\n", k) - k - key.size());
    auto const range = statedRange(line, size);
    auto const dataStart = headEnd + 4;
    if (!range || dataStart + range->length > body.size()) return std::nullopt;
    parts.push_back({range, body.substr(dataStart, range->length)});
    at = dataStart + range->length;
    if (body.substr(at, next.size()) != next) return std::nullopt;
    at += next.size();
  }
}

void checkRanges(std::string_view header, std::vector<unsigned char> const& file) {
  std::uint64_t const size = file.size();
  std::string_view const data(reinterpret_cast<char const*>(file.data()), file.size());
  auto const detail = "Range: " + printable(header) + "\nfile size: " + std::to_string(size);

  std::vector<ByteRange> ranges;
  auto const verdict = parseRanges(header, size, ranges);
  if (!header.starts_with("bytes=")) check(verdict == RangeError::invalid, "only byte ranges are read", detail);
  for (auto const& r : ranges) {
    check(r.length > 0 && r.start < size && r.length <= size - r.start, "a range lies inside its file",
          detail + "\nrange: " + std::to_string(r.start) + "+" + std::to_string(r.length));
  }

  // Served, through a tree holding just this file, in a buffer of its exact
  // size: a read past either end is the sanitizer's to report.
  TreeEntry const entry{"f.bin", file.data(), file.data() + file.size()};
  Tree const tree(std::span<TreeEntry const>(&entry, 1));
  Request req;
  req.method = "GET";
  req.path = "/f.bin";
  req.range = std::string(header);
  Reply reply;
  serveFile(tree, req, reply);
  auto const body = testing::bodyText(reply);
  auto const said = detail + "\nstatus: " + std::to_string(reply.result_int()) + "\nbody: " + printable(body, 300);
  check(reply[http::field::content_length] == std::to_string(body.size()), "Content-Length is the body's size",
        said);
  // Every piece of the body that comes from the file lies wholly inside it.
  for (std::size_t i = 0; i < reply.body().count(); ++i) {
    auto const piece = reply.body().piece(i);
    if (piece.empty()) continue;
    auto const* p = piece.data();
    bool const starts = p >= data.data() && p < data.data() + data.size();
    if (starts) check(p + piece.size() <= data.data() + data.size(), "a served piece ends inside its file", said);
  }

  std::uint64_t total = 0;
  for (auto const& r : ranges) total += r.length;
  switch (reply.result()) {
    case http::status::ok:
      check(body == data, "a 200 carries the whole file", said);
      check(header.empty() || verdict == RangeError::none, "a refused range never gets a 200", said);
      check(ranges.size() == 0 || total > size, "ranges that can be met are served as ranges", said);
      break;
    case http::status::partial_content: {
      check(verdict == RangeError::none && !ranges.empty() && total <= size && ranges.size() <= maxRanges,
            "a 206 answers ranges that were met, no more of them than the bound", said);
      auto const type = reply[http::field::content_type];
      constexpr std::string_view multi = "multipart/byteranges; boundary=";
      if (ranges.size() == 1) {
        auto const stated = statedRange(reply[http::field::content_range], size);
        check(stated && stated->start == ranges[0].start && stated->length == ranges[0].length,
              "a single range states the range asked for", said);
        check(body == data.substr(stated->start, stated->length), "a single range carries its bytes", said);
      } else {
        check(type.starts_with(multi), "several ranges are sent as multipart/byteranges", said);
        auto const parts = multipart(body, type.substr(multi.size()), size);
        check(parts && parts->size() == ranges.size(), "a multipart body has one well-formed part per range",
              said);
        for (std::size_t i = 0; i < parts->size(); ++i) {
          auto const& p = (*parts)[i];
          check(p.range->start == ranges[i].start && p.range->length == ranges[i].length,
                "each part states its own range", said);
          check(p.bytes == data.substr(p.range->start, p.range->length), "each part carries its range's bytes",
                said);
        }
      }
      break;
    }
    case http::status::range_not_satisfiable:
      check(verdict != RangeError::none || (ranges.size() > maxRanges && total <= size),
            "a 416 answers a header that was refused, or too many ranges", said);
      if (verdict == RangeError::noOverlap || verdict == RangeError::none) {
        check(reply[http::field::content_range] == "bytes */" + std::to_string(size),
              "a range that cannot be met states the file's size", said);
      }
      check(body == "invalid range\n" || body == "invalid range: failed to overlap\n" ||
                body == "invalid range: too many ranges\n",
            "a 416 says why", said);
      break;
    default:
      violated("a file reply is 200, 206 or 416", said);
  }
}

}  // namespace
}  // namespace revazov::fuzz

// The input: two bytes of file size (below 4096), then the Range value.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t const fileSize = (data[0] | (data[1] << 8)) % 4096;
  std::vector<unsigned char> file(fileSize);
  // No two nearby offsets hold the same byte, so a shifted range shows.
  for (std::size_t i = 0; i < fileSize; ++i) file[i] = static_cast<unsigned char>((i * 7 + i / 251) % 251);
  revazov::fuzz::checkRanges(revazov::fuzz::text(data + 2, size - 2), file);
  return 0;
}
