// The gate on parsed requests, against the route table it implements: the
// reply each request must get, the protective headers exactly when the Host
// is right, and the body read only for an authorised control request.
#include "fakes.h"
#include "app/files.h"
#include "fuzz.h"

namespace revazov::fuzz {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view address = "127.0.0.1:4000";
constexpr std::string_view origin = "http://127.0.0.1:4000";
std::string const token(64, 'c');

struct Expected {
  int status = 0;         // 0: any reply of the file service
  std::string_view text;  // the error message, when the reply is an error reply
};

// The table's entry for a word, found here rather than by the gate's own
// lookup: the table is data the oracle shares, not the gate's logic.
ActionKey const* entryFor(std::string_view word) {
  for (auto const& key : actionKeys) {
    if (key.word == word) return &key;
  }
  return nullptr;
}

void checkErrorForm(Reply const& reply, std::string_view text, std::string const& detail) {
  check(reply[http::field::content_type] == "text/plain; charset=utf-8", "an error reply is plain text", detail);
  check(reply["X-Content-Type-Options"] == "nosniff", "an error reply forbids sniffing", detail);
  check(testing::bodyText(reply) == std::string(text) + "\n", "an error reply carries its message", detail);
}

// What the requests of one input share: the gate, its desktop, and whether
// an exit was accepted before.
struct Session {
  testing::FakeDesktop desktop;
  Injector injector{desktop.desktop()};
  Gate const gate{std::string(address), std::string(origin), token, fixtureTree(), &injector, {}};
  bool exited = false;
};

void one(Session& session, Request const& req, std::string const& flags, std::string const& bodyBytes) {
  bool const slideshowInFront = flags.size() > 0 && flags[0] == 's';
  char const bodyOutcome = flags.size() > 1 ? flags[1] : 'r';  // read, failed, or too large
  auto& desktop = session.desktop;
  auto const& gate = session.gate;
  desktop.slideshow = slideshowInFront;
  desktop.keys.clear();

  int reads = 0;
  std::size_t limitAsked = 0;
  bool tooLarge = false;
  Answer answer;
  {
    boost::asio::io_context context;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
          answer = co_await requestGate(gate, req, [&](std::size_t limit) -> boost::asio::awaitable<Body> {
            ++reads;
            limitAsked = limit;
            Body body;
            tooLarge = bodyBytes.size() > limit || bodyOutcome == 't';
            if (tooLarge) {
              body.status = Body::Status::tooLarge;
            } else if (bodyOutcome == 'f') {
              body.status = Body::Status::failed;
            } else {
              body.bytes = bodyBytes;
            }
            co_return body;
          });
        },
        boost::asio::detached);
    context.run();
  }
  // A prepared reply is checked as the peer reads it.
  if (!answer.prepared.empty()) answer.reply = replyOf(answer.prepared).value_or(Reply());
  auto const& reply = answer.reply;
  auto const body = testing::bodyText(reply);
  auto const detail = "method: " + printable(req.method) + "\npath: " + printable(req.path) +
                      "\nhost: " + printable(req.host) + "\norigin: " + printable(req.origin) +
                      "\nsession: " + printable(req.session) + "\nbody: " + printable(bodyBytes) +
                      "\nstatus: " + std::to_string(reply.result_int()) + "\nreply body: " + printable(body, 200);

  for (auto const& field : reply) {
    check(!std::string_view(field.name_string()).starts_with("Access-Control-"),
          "no reply grants cross-origin access", detail);
  }
  check(reply[http::field::content_length].empty() || reply[http::field::content_length] == std::to_string(body.size()),
        "a stated Content-Length is the body's size", detail);

  bool const hostRight = req.host == address;
  bool const authorised = hostRight && req.method == "POST" && req.path == "/control" && req.origin == origin &&
                          req.session == token;
  check(reads == (authorised ? 1 : 0), "the body is read once for an authorised control request, else never",
        detail);
  if (authorised) check(limitAsked == 12, "a control body is read through a 12-byte limit", detail);

  bool fileService = false;
  Expected want;
  std::vector<std::pair<int, bool>> keys;
  bool closes = false;
  if (!hostRight) {
    want = {404, "404 page not found"};
  } else if (req.method == "GET") {
    if (req.path == "/alive") {
      want = {204, {}};
    } else if (req.path != "/" && req.path.ends_with('/')) {
      want = {404, "404 page not found"};
    } else {
      fileService = true;
    }
  } else if (!authorised) {
    want = {403, "denied"};
  } else if (tooLarge || bodyOutcome == 'f') {
    want = {413, "size"};
  } else if (bodyBytes == "exit") {
    want = {204, {}};
    closes = true;
  } else if (auto const* const key = entryFor(bodyBytes); key == nullptr) {
    want = {400, "action"};
  } else if (session.exited) {
    want = {503, "exiting"};
  } else if (key->needsSlideshow && !slideshowInFront) {
    want = {409, "PowerPoint slideshow must be foreground"};
  } else {
    want = {204, {}};
    keys = {{key->virtualKey, true}, {key->virtualKey, false}};
  }

  check(answer.closeServer == closes, "only an accepted exit closes the server", detail);
  check(desktop.keys == keys, "a key is pressed and released exactly for an action that was done", detail);
  if (authorised && tooLarge) check(!reply.keep_alive(), "a body past its limit ends the connection", detail);
  if (want.status == 503) check(!reply.keep_alive(), "an action refused while exiting ends the connection", detail);
  if (closes) session.exited = true;

  if (!fileService) {
    check(static_cast<int>(reply.result_int()) == want.status, "the route table decides the status", detail);
    if (want.status == 204) {
      check(body.empty() && reply[http::field::content_type].empty(), "a 204 is empty", detail);
    } else {
      checkErrorForm(reply, want.text, detail);
    }
  } else {
    auto const s = reply.result_int();
    check(s == 200 || s == 206 || s == 301 || s == 404 || s == 416, "a file reply is 200, 206, 301, 404 or 416",
          detail);
  }

  // The protective headers: all five behind the Host check, none before it;
  // only the file service's own 404 drops Cache-Control.
  bool const missingFile = fileService && reply.result_int() == 404;
  for (auto const name : protectiveHeaders) {
    bool const present = reply.find(name) != reply.end();
    bool const expected = hostRight && !(missingFile && name == "Cache-Control");
    check(present == expected, hostRight ? "the right Host gets the protective headers"
                                         : "a request without the right Host never gets a protective header",
          detail + "\nheader: " + std::string(name));
  }
  if (hostRight) {
    check(reply["X-Frame-Options"] == "DENY" && reply["Referrer-Policy"] == "no-referrer",
          "the protective headers keep their values", detail);
  }
}

void run(std::vector<std::string> const& f) {
  Request req;
  req.method = f[0];
  req.path = f[1];
  req.rawQuery = f[2];
  req.host = f[3];
  req.origin = f[4];
  req.session = f[5];
  req.range = f[6];
  auto const& flags = f[7];
  auto const& body = f[8];
  Session session;
  if (flags.size() < 3 || flags[2] != 'l') {
    one(session, req, flags, body);
    return;
  }
  // The same request once for each line of the body, the cooldown waited
  // out between them.
  std::string_view rest = body;
  for (bool first = true;; first = false) {
    auto const lf = rest.find('\n');
    if (!first) session.desktop.advance(Injector::cooldown);
    one(session, req, flags, std::string(rest.substr(0, lf)));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
}

}  // namespace
}  // namespace revazov::fuzz

// The input, one field a line: method, path, query, Host, Origin,
// X-Revazov-Session, Range, then flags (1: 's' puts a slideshow in front;
// 2: 'f' makes reading the body fail, 't' makes it too large; 3: 'l' sends
// the request once for each line of the body, in turn, to one gate) and the
// body, which takes the rest.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  revazov::fuzz::run(revazov::fuzz::fields(revazov::fuzz::text(data, size), 9));
  return 0;
}
