// The whole request path in process: the input goes to a real server with
// the real gate over a real loopback connection, and every reply byte that
// comes back is checked against an independent reading of the input: one
// well-formed reply per request the HTTP layer must accept, none for bytes
// inside a body, the layer's own 400, 431 and 501 where they are due, and no
// protective header for a request without the right Host.
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "fuzz.h"
#include "app/gate.h"
#include "http/request-syntax.h"
#include "http/server.h"
#include "app/token.h"

namespace revazov::fuzz {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string const token(64, 'a');

// One server for the whole run: starting one per input would measure
// start-up, not requests.
struct Fixture {
  asio::io_context context;
  static Desktop desktop() {
    return Desktop{[] { return true; }, [](ActionKey const&, bool) {}, [] { return std::chrono::steady_clock::now(); }};
  }
  std::optional<Injector> injector{std::in_place, desktop()};
  Gate gate;
  std::unique_ptr<Server> server;
  std::thread serving;

  Fixture() {
    tcp::acceptor listener(context);
    auto const problem = openListener(listener, [](std::uintptr_t) { return std::string(); });
    check(problem.empty(), "the fixture server opens its listener", problem);
    // Every input ends in a half-close, so no timer need ever fire: these
    // only keep a hang (which libFuzzer reports past 10 s) from lasting,
    // and are long enough that a loaded machine does not trip them.
    ServerLimits limits;
    limits.headerTimeout = 3000ms;
    limits.readTimeout = 5000ms;
    limits.idleTimeout = 3000ms;
    limits.writeTimeout = 5000ms;
    server = std::make_unique<Server>(
        std::move(listener),
        [this](Request const& req, BodyReader body) -> asio::awaitable<Answer> {
          auto answer = co_await requestGate(gate, req, std::move(body));
          // An accepted exit would end the server shared by all inputs; it
          // ends this connection instead, which is all a client sees of it.
          // The injector it marked is replaced too, so that the inputs after
          // it are acted on; inputs run one at a time, so none is using it.
          if (answer.closeServer) {
            answer.closeServer = false;
            answer.reply.keep_alive(false);
            injector.emplace(desktop());
          }
          co_return answer;
        },
        limits);
    gate.listenerAddress = "127.0.0.1:" + std::to_string(server->port());
    gate.originUrl = "http://" + gate.listenerAddress;
    gate.sessionToken = token;
    gate.tree = fixtureTree();
    gate.injector = &*injector;
    serving = std::thread([this] { server->serve(2); });
  }
  ~Fixture() {
    server->close();
    serving.join();
  }
};

Fixture& fixture() {
  static auto* f = new Fixture;
  static bool const once = [] {
    std::atexit([] { delete f; });
    return true;
  }();
  (void)once;
  return *f;
}

// Inputs name the server as "127.0.0.1:50000"; the fixture's own address
// goes in its place, so saved inputs replay whatever port the system picked.
// Ports it picks have five digits too, so every length stays as it was.
std::string withPort(std::string_view input, std::string const& address) {
  constexpr std::string_view placeholder = "127.0.0.1:50000";
  std::string out;
  std::size_t from = 0;
  for (auto at = input.find(placeholder); at != std::string_view::npos; at = input.find(placeholder, from)) {
    out.append(input.substr(from, at - from));
    out += address;
    from = at + placeholder.size();
  }
  out.append(input.substr(from));
  return out;
}

std::string exchange(std::uint16_t port, std::string const& input) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  // Tens of thousands of connections a run would wrap the ephemeral ports
  // within the TIME_WAIT period of the ones before; each comes from another
  // loopback address, so no connection ever meets an old one's state.
  static std::uint32_t nextSource = 0;
  // libFuzzer's timers interrupt a connect now and then: it is started over.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto const source = asio::ip::address_v4(0x7F000002u + (nextSource++ % 250u));
    if (socket.is_open()) socket.close(ec);
    socket.open(tcp::v4(), ec);
    socket.bind({source, 0}, ec);
    check(!ec, "the client binds a loopback address", ec.message());
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec != asio::error::interrupted) break;
  }
  check(!ec, "the client connects", ec.message());
  // The server may end the connection before it has read everything.
  for (std::size_t sent = 0; sent < input.size();) {
    sent += socket.write_some(asio::buffer(input.data() + sent, input.size() - sent), ec);
    if (ec && ec != asio::error::interrupted) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  char buf[16384];
  for (;;) {
    auto const n = socket.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec && ec != asio::error::interrupted) break;
  }
  return out;
}

// What one request must get.
struct Due {
  bool head = false;       // a reply to HEAD: its head only
  bool hostRight = false;  // whether the request named the listener as its Host
  bool gate = false;       // answered by the gate rather than the layer
  std::set<int> statuses;  // empty: any
  std::string request;     // the request's head, for reports
};

struct Plan {
  std::vector<Due> replies;
  bool lastMayBeMissing = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// The items of all of a list field's values taken together, in order,
// lowered; none when there is no such field.
std::optional<std::vector<std::string>> listOf(http::request_header<> const& head, http::field name) {
  std::optional<std::vector<std::string>> all;
  auto const [first, end] = head.equal_range(name);
  for (auto field = first; field != end; ++field) {
    if (!all) all.emplace();
    std::string_view value = field->value();
    std::size_t from = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
      if (i < value.size() && value[i] != ',') continue;
      auto item = value.substr(from, i - from);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) all->push_back(lower(item));
      from = i + 1;
    }
  }
  return all;
}

// RFC 9110 5.6.2.
bool isToken(std::string_view s) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

// RFC 9112 9.3, over every Connection field: "close" ends the connection
// whatever the version; HTTP/1.0 persists only with "keep-alive".
bool persists(http::request_header<> const& head) {
  auto const options = listOf(head, http::field::connection).value_or(std::vector<std::string>());
  auto const named = [&](std::string_view option) { return std::ranges::find(options, option) != options.end(); };
  return !named("close") && (head.version() >= 11 || named("keep-alive"));
}

std::string firstValue(http::request_header<> const& head, auto field) {
  auto const it = head.find(field);
  return it == head.end() ? std::string() : std::string(it->value());
}

// Reads the input as the layer must: Beast's parser finds each request's
// head and body; which requests are answered, and where the connection ends,
// follows the rules of the layer and the gate.
Plan plan(std::string_view input, Gate const& gate) {
  Plan plan;
  std::size_t const blockLimit = ServerLimits{}.maxHeaderBytes + ServerLimits::headerMargin;
  auto const fixed = [&](std::set<int> statuses, std::string_view at) {
    plan.replies.push_back({false, false, false, std::move(statuses), printable(at.substr(0, 300))});
  };
  std::size_t at = 0;
  while (at < input.size()) {
    auto const rest = input.substr(at);
    http::request_parser<http::string_body> parser;
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.body_limit(boost::none);
    beast::error_code ec;
    // The head block is at most blockLimit bytes, its final empty line
    // included; Beast looks at none of it before it has all of it.
    auto const used = parser.put(asio::buffer(rest.data(), std::min(rest.size(), blockLimit)), ec);
    if (ec == http::error::need_more) {
      if (rest.size() <= blockLimit) return plan;  // cut off by the end of the input: no reply
      // Past the limit, finished or not: 431. A block both too large and
      // malformed may get the 400 instead.
      http::request_parser<http::string_body> whole;
      whole.header_limit(std::numeric_limits<std::uint32_t>::max());
      beast::error_code wholeError;
      whole.put(asio::buffer(rest.data(), rest.size()), wholeError);
      if (!wholeError || wholeError == http::error::need_more) {
        fixed({431}, rest);
      } else {
        fixed({400, 431}, rest);
      }
      return plan;
    }
    if (ec) {
      // A folded field whose value, unfolded, passes Beast's own bound on
      // it is refused as too large; anything else as malformed.
      int const refusal = ec == http::error::header_limit ? 431 : 400;
      // Beast reads the request line, and fields, as they come, but once it
      // has to wait it waits for the whole block: how the bytes arrived
      // decides whether an error in a block that never ends is seen.
      auto const window = rest.substr(0, std::min(rest.size(), blockLimit));
      if (window.find("\r\n\r\n") != std::string_view::npos) {
        fixed({refusal}, rest);
      } else if (rest.size() > blockLimit) {
        fixed({refusal, 431}, rest);
      } else {
        fixed({refusal}, rest);
        plan.lastMayBeMissing = true;
      }
      return plan;
    }
    auto const& head = parser.get();
    auto const headText = rest.substr(0, used);
    auto const hosts = std::distance(head.equal_range(http::field::host).first,
                                     head.equal_range(http::field::host).second);
    // Fields are bounded in number as well as in bytes.
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > ServerLimits{}.maxHeaderFields) {
      fixed({431}, headText);
      return plan;
    }
    Request req;
    req.host = firstValue(head, http::field::host);
    auto const coding = listOf(head, http::field::transfer_encoding);
    // RFC 9112 6.3: a request body whose last coding is not chunked has no
    // known end. 6.1: one with any coding but chunked is not understood.
    // A coding that is not a plain token (one with parameters included) is
    // not read either, so the body's end is not known then too.
    bool const unframed =
        coding && (coding->empty() || coding->back() != "chunked" || !std::ranges::all_of(*coding, isToken));
    bool const understood = !coding || coding->size() == 1;
    if ((head.version() >= 11 && hosts == 0) || hosts > 1 || unframed || !parseRequestTarget(head.target(), req)) {
      fixed({400}, headText);
      return plan;
    }
    if (!understood) {
      fixed({501}, headText);
      return plan;
    }
    req.method = std::string(head.method_string());
    bool const hostRight = req.host == gate.listenerAddress;
    Due due{head.method() == http::verb::head, hostRight, true, {}, printable(headText)};
    bool const hasBody = !parser.is_done();
    bool const authorised = hostRight && req.method == "POST" && req.path == "/control" &&
                            firstValue(head, http::field::origin) == gate.originUrl &&
                            tokenMatches(firstValue(head, "X-Revazov-Session"), gate.sessionToken);
    if (req.method == "OPTIONS" && head.target() == "*") {
      due.gate = false;
      due.statuses = {200};
    } else if (!hostRight) {
      due.statuses = {404};
    }
    // HTTP/1.0 has no chunked coding: its framing is not to be trusted, and
    // the connection ends after this reply (RFC 9112 6.1).
    bool const endsHere = head.version() < 11 && coding;
    bool keep = persists(head) && !endsHere;
    std::size_t consumed = used;
    if (hasBody && !authorised) {
      keep = false;  // an unread body ends the connection
    } else if (hasBody && parser.content_length() && *parser.content_length() > bodyLimit) {
      due.statuses = {413};  // refused unread
      keep = false;
    } else if (hasBody) {
      // Read through the gate's limit; whatever fails ends in 413 and the
      // connection with it.
      parser.body_limit(bodyLimit);
      auto const body = rest.substr(used);
      std::size_t taken = 0;
      beast::error_code bodyError;
      bool starved = false;  // what is left cannot complete the body
      while (!parser.is_done() && !bodyError) {
        if (starved || taken == body.size()) {
          parser.put_eof(bodyError);
          if (!bodyError) bodyError = http::error::partial_message;
          break;
        }
        auto const n = parser.put(asio::buffer(body.data() + taken, body.size() - taken), bodyError);
        taken += n;
        if (bodyError == http::error::need_more) {
          bodyError = {};
          starved = n == 0;
        }
      }
      // The body as sent, framing included, is bounded too.
      if (!bodyError && taken > bodyLimit + ServerLimits{}.bodyFramingBytes) bodyError = http::error::body_limit;
      if (bodyError) {
        due.statuses = {413};
        keep = false;
      } else if (parser.get().body() == "exit") {
        due.statuses = {204};
        keep = false;
      } else {
        due.statuses = {204, 400, 409, 429};
      }
      consumed += taken;
    }
    plan.replies.push_back(std::move(due));
    if (!keep) return plan;
    at += consumed;
  }
  return plan;
}

void checkReplies(std::string const& input, std::string_view output, Plan const& plan) {
  auto const report = [&](std::size_t i) {
    std::string r = "input:\n" + printable(input) + "\noutput:\n" + printable(output) + "\nexpected replies: " +
                    std::to_string(plan.replies.size()) + (plan.lastMayBeMissing ? " (the last may be missing)" : "");
    if (i < plan.replies.size()) r += "\nat reply " + std::to_string(i) + " to:\n" + plan.replies[i].request;
    return r;
  };
  std::size_t i = 0;
  std::size_t at = 0;
  for (; at < output.size(); ++i) {
    check(i < plan.replies.size(), "one reply per request the layer accepts, none for bytes inside a body",
          report(i));
    auto const& due = plan.replies[i];
    http::response_parser<http::string_body> parser;
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.body_limit(boost::none);
    parser.skip(due.head);
    parser.eager(true);
    beast::error_code ec;
    while (!ec && !parser.is_done() && at < output.size()) {
      auto const n = parser.put(asio::buffer(output.data() + at, output.size() - at), ec);
      at += n;
      if (ec == http::error::need_more) ec = {};
      if (n == 0) break;
    }
    // A reply without a stated length ends where the connection does.
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    check(!ec && parser.is_done(), "every reply is well formed", report(i) + "\nparser: " + ec.message());
    auto const& reply = parser.get();
    auto const status = reply.result_int();
    check(reply.version() == 11, "every reply is HTTP/1.1", report(i));
    check(due.statuses.empty() || due.statuses.contains(static_cast<int>(status)),
          "each request gets the status due to it", report(i) + "\nstatus: " + std::to_string(status));
    if (!due.gate && status == 400) {
      check(reply.body() == "400 Bad Request", "a malformed request gets the layer's own 400", report(i));
    }
    if (status == 501) {
      check(reply.body() == "501 Not Implemented", "a coding not understood gets the layer's own 501", report(i));
    }
    if (status == 431) {
      check(reply.body() == "431 Request Header Fields Too Large", "an oversized head gets the layer's own 431",
            report(i));
    }
    for (auto const& field : reply) {
      check(!lower(field.name_string()).starts_with("access-control-"), "no reply grants cross-origin access",
            report(i));
    }
    for (auto const name : protectiveHeaders) {
      if (!due.hostRight) {
        check(reply.find(name) == reply.end(),
              due.gate ? "a request without the right Host never gets a protective header"
                       : "a reply the layer writes itself carries no protective header",
              report(i) + "\nheader: " + std::string(name));
      }
    }
    if (due.gate && due.hostRight) {
      check(reply["X-Frame-Options"] == "DENY", "a request with the right Host gets the protective headers",
            report(i));
    }
    if (due.head && due.gate) {
      check(reply.find(http::field::content_length) != reply.end(), "a reply to HEAD states its Content-Length",
            report(i));
    }
  }
  bool const allThere = i == plan.replies.size() || (plan.lastMayBeMissing && i + 1 == plan.replies.size());
  check(allThere, "every request the layer accepts gets its reply", report(i));
}

}  // namespace
}  // namespace revazov::fuzz

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace revazov::fuzz;
  auto& f = fixture();
  auto const input = withPort(text(data, size), f.gate.listenerAddress);
  auto const expected = plan(input, f.gate);
  auto const output = exchange(f.server->port(), input);
  checkReplies(input, output, expected);
  return 0;
}
