// Path cleaning, alone and as the file service uses it: a cleaned path never
// leaves the tree, and a file served is the one the cleaned path names.
#include <algorithm>

#include "fakes.h"
#include "app/files.h"
#include "fuzz.h"
#include "http/request-syntax.h"

namespace revazov::fuzz {
namespace {

namespace http = boost::beast::http;

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out.push_back(path.substr(from, i - from));
      from = i + 1;
    }
  }
  return out;
}

// The same resolution written another way: character by character, with a
// depth that never goes below the root.
std::string walk(std::string_view path) {
  std::vector<std::string> stack(1);
  for (char const c : std::string(path) + "/") {
    if (c != '/') {
      stack.back() += c;
      continue;
    }
    auto const seg = stack.back();
    stack.pop_back();
    if (seg == ".." && !stack.empty()) stack.pop_back();
    if (!seg.empty() && seg != "." && seg != "..") stack.push_back(seg);
    stack.emplace_back();
  }
  std::string out;
  for (std::size_t i = 0; i + 1 < stack.size(); ++i) out += "/" + stack[i];
  return out.empty() ? "/" : out;
}

void checkCleaned(std::string_view in) {
  auto const out = cleanPath(in);
  auto const detail = "in:  " + printable(in) + "\nout: " + printable(out);
  check(out.starts_with('/'), "a cleaned path is rooted", detail);
  check(out == "/" || !out.ends_with('/'), "a cleaned path has no trailing slash", detail);
  auto const parts = segments(std::string_view(out).substr(1));
  for (auto const seg : parts) {
    check(out == "/" || (!seg.empty() && seg != "." && seg != ".."),
          "a cleaned path has no empty, \".\" or \"..\" segment", detail);
  }
  check(cleanPath(out) == out, "cleaning is idempotent", detail);
  check(cleanPath("/../../" + std::string(in)) == out, "nothing climbs above the root", detail);
  check(out == walk(in), "cleaning agrees with a plain walk of the segments", detail + "\nwalk: " + walk(in));
  // Every segment kept comes from the input, in order.
  auto const given = segments(in);
  auto at = given.begin();
  for (auto const seg : parts) {
    if (out == "/") break;
    at = std::find(at, given.end(), seg);
    check(at != given.end(), "a cleaned path is made of the input's own segments, in order", detail);
    ++at;
  }
}

// The file service: a 200 carries exactly the bytes of the file the cleaned
// path names (the root's page for "/"), and nothing is served from above it.
void checkServed(std::string const& path, std::string const& rawQuery) {
  static Tree const tree = fixtureTree();
  Request req;
  req.method = "GET";
  req.path = path;
  req.rawQuery = rawQuery;
  Reply reply;
  serveFile(tree, req, reply);
  auto const body = testing::bodyText(reply);
  auto const detail = "path: " + printable(path) + "\nstatus: " + std::to_string(reply.result_int());
  auto const rooted = path.starts_with('/') ? path : "/" + path;
  auto name = walk(rooted);
  if (tree.find(std::string_view(name).substr(1)).kind == Tree::Kind::folder) {
    name = (name == "/" ? "" : name) + "/index.html";
  }
  switch (reply.result()) {
    case http::status::ok: {
      auto const node = tree.find(std::string_view(name).substr(1));
      check(node.kind == Tree::Kind::file && body == node.data, "a served file is the one its cleaned path names",
            detail + "\nname: " + printable(name));
      break;
    }
    case http::status::moved_permanently: {
      auto const location = reply[http::field::location];
      auto const target = location.substr(0, location.find('?'));
      // Relative to the folder, or the root itself (a path that resolves to
      // it): never "//host", never another site.
      bool const relative = !target.empty() && !target.starts_with('/') && target.find("//") == std::string_view::npos;
      check(relative || target == "/", "a redirect stays inside the site", detail + "\nLocation: " + printable(location));
      break;
    }
    case http::status::not_found:
      check(body == "404 page not found\n", "a missing file gets the one 404 text", detail);
      break;
    default:
      violated("a plain GET gets 200, 301 or 404", detail);
  }
}

}  // namespace
}  // namespace revazov::fuzz

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace revazov;
  auto const input = fuzz::text(data, size);
  fuzz::checkCleaned(input);
  // As a request target: escapes resolved by the layer, then the service.
  Request req;
  if (parseRequestTarget(input, req)) {
    fuzz::checkCleaned(req.path);
    fuzz::checkServed(req.path, req.rawQuery);
  }
  return 0;
}
