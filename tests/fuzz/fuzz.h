// What the fuzz targets share. A property that fails ends the process, so
// libFuzzer keeps the input and replaying it fails its test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/tree.h"

namespace revazov::fuzz {

// Control bytes and non-ASCII escaped, so a report shows what was sent.
inline std::string printable(std::string_view bytes, std::size_t max = 2000) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    auto const c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n\n";
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (bytes.size() > max) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

[[noreturn]] inline void violated(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "property violated: %.*s\n%.*s\n", static_cast<int>(property.size()), property.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

inline void check(bool ok, std::string_view property, std::string_view detail = {}) {
  if (!ok) violated(property, detail);
}

// The first count - 1 lines of input, then the rest (which may hold line
// feeds of its own); fields the input does not reach are empty.
inline std::vector<std::string> fields(std::string_view input, std::size_t count) {
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    auto const lf = input.find('\n');
    out.emplace_back(input.substr(0, lf));
    input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
  }
  out.emplace_back(input);
  return out;
}

inline std::string_view text(std::uint8_t const* data, std::size_t size) {
  return {reinterpret_cast<char const*>(data), size};
}

#define REVAZOV_FUZZ_ENTRY(path, text)                                  \
  TreeEntry {                                                           \
    path, reinterpret_cast<unsigned char const*>(text),                 \
        reinterpret_cast<unsigned char const*>(text) + sizeof(text) - 1 \
  }

// A small served tree: a page at the root, a folder with and one without
// its own page, a binary file and an empty one.
inline Tree fixtureTree() {
  static constexpr char page[] = "<!doctype html><title>t</title>";
  static constexpr char inner[] = "<p>inner</p>";
  static constexpr char digits[] = "0123456789";
  static constexpr char binary[] = "\x00\x01\x02\x03\xff\xfe";
  static constexpr char empty[] = "";
  static constexpr char wasm[] = "\x00" "asm\x01\x00\x00\x00";
  static TreeEntry const entries[] = {
      REVAZOV_FUZZ_ENTRY("a.txt", digits),
      REVAZOV_FUZZ_ENTRY("index.html", page),
      REVAZOV_FUZZ_ENTRY("sub/b.bin", binary),
      REVAZOV_FUZZ_ENTRY("sub/empty", empty),
      REVAZOV_FUZZ_ENTRY("wasm/index.html", inner),
      REVAZOV_FUZZ_ENTRY("wasm/x.wasm", wasm),
  };
  return Tree(entries);
}

// The five headers of every reply to a request with the right Host.
inline constexpr std::string_view protectiveHeaders[] = {"Cache-Control", "Referrer-Policy", "X-Frame-Options",
                                                         "Permissions-Policy", "Content-Security-Policy"};

}  // namespace revazov::fuzz
