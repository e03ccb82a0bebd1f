#include "app/mime.h"

#include "ascii.h"

#include <array>
#include <utility>

namespace revazov {
namespace {

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Bytes that never occur in text.
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML tag opening the document: the name, case-insensitive, then a space
// or ">".
bool startsWithTag(std::string_view s, std::string_view tag) {
  if (s.size() <= tag.size() || !startsWithIgnoringCase(s, tag)) return false;
  char const next = s[tag.size()];
  return next == ' ' || next == '>';
}

}  // namespace

std::string_view typeByExtension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> table{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".wasm", "application/wasm"},
  }};
  auto const slash = name.rfind('/');
  auto const base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto const dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto const ext = base.substr(dot);
  for (auto const& [e, type] : table) {
    if (equalsIgnoringCase(ext, e)) return type;
  }
  return {};
}

std::string_view detectContentType(std::string_view content) {
  if (content.size() > 512) content = content.substr(0, 512);

  std::size_t skip = 0;
  while (skip < content.size() && isWhitespace(static_cast<unsigned char>(content[skip]))) ++skip;
  auto const text = content.substr(skip);
  static constexpr std::array<std::string_view, 17> htmlTags{
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto const tag : htmlTags) {
    if (startsWithTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> magic{{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00" "asm", 4), "application/wasm"},
  }};
  for (auto const& [prefix, type] : magic) {
    if (content.starts_with(prefix)) return type;
  }
  if (content.size() >= 14 && content.starts_with("RIFF") && content.substr(8, 6) == "WEBPVP") return "image/webp";

  for (auto const c : content) {
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace revazov
