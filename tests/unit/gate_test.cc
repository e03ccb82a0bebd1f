#include "app/gate.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>
#include <vector>

#include "fakes.h"

namespace revazov {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::bodyText;
using testing::header;
using testing::runGate;

constexpr char page[] = "<!doctype html>";
TreeEntry const entries[] = {
    {"index.html", reinterpret_cast<unsigned char const*>(page), reinterpret_cast<unsigned char const*>(page) + 15},
    {"wasm/x.wasm", reinterpret_cast<unsigned char const*>(page), reinterpret_cast<unsigned char const*>(page) + 15},
};

std::vector<std::string> const protective{"Cache-Control", "Referrer-Policy", "X-Frame-Options", "Permissions-Policy",
                                          "Content-Security-Policy"};

class GateTest : public ::testing::Test {
 protected:
  FakeDesktop fake;
  Injector injector{fake.desktop()};
  Gate gate{"127.0.0.1:4000", "http://127.0.0.1:4000", std::string(64, '7'), Tree(entries), &injector, {}};

  Request request(std::string method, std::string path) const {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.host = gate.listenerAddress;
    return r;
  }
  Request control() const {
    auto r = request("POST", "/control");
    r.origin = gate.originUrl;
    r.session = gate.sessionToken;
    return r;
  }
  static Body body(std::string bytes) { return Body{Body::Status::read, std::move(bytes)}; }
};

std::vector<std::string> fieldNames(Reply const& reply) {
  std::vector<std::string> names;
  for (auto const& f : reply) names.emplace_back(f.name_string());
  return names;
}

void expectError(Reply const& reply, http::status status, std::string const& message) {
  EXPECT_EQ(reply.result(), status);
  EXPECT_EQ(bodyText(reply), message + "\n");
  EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
}

TEST_F(GateTest, HostMustMatchByteForByte) {
  for (auto const* host : {"localhost:4000", "127.0.0.1:4001", "127.1:4000", "", "127.0.0.1:4000 ", "127.0.0.1"}) {
    auto req = request("GET", "/alive");
    req.host = host;
    auto const reply = runGate(gate, req).answer.reply;
    expectError(reply, http::status::not_found, "404 page not found");
    EXPECT_EQ(header(reply, "Cache-Control"), "<none>") << host;
    EXPECT_EQ(header(reply, "Content-Security-Policy"), "<none>") << host;
  }
}

TEST_F(GateTest, ProtectiveHeadersInOrder) {
  auto const reply = runGate(gate, request("GET", "/alive")).answer.reply;
  EXPECT_EQ(reply.result(), http::status::no_content);
  EXPECT_EQ(fieldNames(reply), protective);
  EXPECT_EQ(header(reply, "Content-Security-Policy").size(), 206u);
  EXPECT_EQ(header(reply, "Permissions-Policy"), "camera=(self), microphone=()");
}

TEST_F(GateTest, RouteTable) {
  struct Case {
    char const* method;
    char const* path;
    http::status status;
    char const* message;  // "" for no error body
  } const cases[] = {
      {"GET", "/alive", http::status::no_content, ""},
      {"GET", "/", http::status::ok, ""},
      {"GET", "/wasm/", http::status::not_found, "404 page not found"},
      {"GET", "/control", http::status::not_found, "404 page not found"},
      {"GET", "/wasm", http::status::moved_permanently, ""},
      {"HEAD", "/", http::status::forbidden, "denied"},
      {"HEAD", "/alive", http::status::forbidden, "denied"},
      {"get", "/alive", http::status::forbidden, "denied"},
      {"POST", "/alive", http::status::forbidden, "denied"},
      {"PUT", "/control", http::status::forbidden, "denied"},
      {"DELETE", "/", http::status::forbidden, "denied"},
  };
  for (auto const& c : cases) {
    auto const run = runGate(gate, request(c.method, c.path));
    EXPECT_EQ(run.answer.reply.result(), c.status) << c.method << " " << c.path;
    if (*c.message) expectError(run.answer.reply, c.status, c.message);
    EXPECT_FALSE(run.bodyLimitAsked) << c.method << " " << c.path;
    EXPECT_EQ(header(run.answer.reply, "X-Frame-Options"), "DENY");
  }
  // A folder with its slash is the gate's own refusal and keeps Cache-Control;
  // a missing file is the file service's and drops it.
  EXPECT_EQ(header(runGate(gate, request("GET", "/wasm/")).answer.reply, "Cache-Control"), "no-store");
  EXPECT_EQ(header(runGate(gate, request("GET", "/nothing")).answer.reply, "Cache-Control"), "<none>");
}

TEST_F(GateTest, ControlNeedsOriginAndTokenBeforeTheBodyIsRead) {
  std::string const token = gate.sessionToken;
  struct Case {
    std::string origin;
    std::string session;
  } const cases[] = {
      {"", token},
      {"null", token},
      {"https://127.0.0.1:4000", token},
      {"http://127.0.0.1:4001", token},
      {"http://127.0.0.1:4000/", token},
      {"http://localhost:4000", token},
      {gate.originUrl, ""},
      {gate.originUrl, token.substr(0, 63)},
      {gate.originUrl, token + "7"},
      {gate.originUrl, token.substr(0, 63) + "8"},
  };
  for (auto const& c : cases) {
    auto req = control();
    req.origin = c.origin;
    req.session = c.session;
    auto const run = runGate(gate, req, body("exit"));
    expectError(run.answer.reply, http::status::forbidden, "denied");
    EXPECT_FALSE(run.answer.closeServer);
    EXPECT_FALSE(run.bodyLimitAsked) << c.origin << " " << c.session.size();
  }
  EXPECT_TRUE(fake.keys.empty());
}

TEST_F(GateTest, BodyIsReadThroughTheLimit) {
  auto const ok = runGate(gate, control(), body("play"));
  EXPECT_EQ(ok.bodyLimitAsked, 12u);
  EXPECT_EQ(ok.answer.reply.result(), http::status::no_content);
  EXPECT_TRUE(ok.answer.reply.keep_alive());

  auto const tooLarge = runGate(gate, control(), Body{Body::Status::tooLarge, {}});
  expectError(tooLarge.answer.reply, http::status::payload_too_large, "size");
  EXPECT_FALSE(tooLarge.answer.reply.keep_alive());
  EXPECT_EQ(header(tooLarge.answer.reply, "Connection"), "close");

  auto const failed = runGate(gate, control(), Body{Body::Status::failed, {}});
  expectError(failed.answer.reply, http::status::payload_too_large, "size");
  EXPECT_EQ(header(failed.answer.reply, "Connection"), "<none>");
}

TEST_F(GateTest, OutcomesOfTheInjector) {
  for (auto const* word : {"", "Next", "next\n", " next", "exit2", "EXIT"}) {
    expectError(runGate(gate, control(), body(word)).answer.reply, http::status::bad_request, "action");
  }
  fake.slideshow = false;
  expectError(runGate(gate, control(), body("next")).answer.reply, http::status::conflict,
              "PowerPoint slideshow must be foreground");
  fake.slideshow = true;
  EXPECT_EQ(runGate(gate, control(), body("next")).answer.reply.result(), http::status::no_content);
  fake.advance(100ms);
  expectError(runGate(gate, control(), body("previous")).answer.reply, http::status::too_many_requests, "cooldown");
  EXPECT_EQ(fake.keys.size(), 2u);
}

TEST_F(GateTest, KeysArePressedOnTheInjectionThread) {
  boost::asio::thread_pool injections(1);
  auto desktop = fake.desktop();
  std::vector<std::thread::id> keyThreads;
  auto const send = desktop.sendKey;
  desktop.sendKey = [&](ActionKey const& key, bool down) {
    keyThreads.push_back(std::this_thread::get_id());
    send(key, down);
  };
  Injector onItsThread(desktop);
  gate.injector = &onItsThread;
  gate.injections = injections.get_executor();
  EXPECT_EQ(runGate(gate, control(), body("play")).answer.reply.result(), http::status::no_content);
  ASSERT_EQ(keyThreads.size(), 2u);
  EXPECT_NE(keyThreads[0], std::this_thread::get_id());
  expectError(runGate(gate, control(), body("next")).answer.reply, http::status::too_many_requests, "cooldown");
  fake.advance(800ms);
  fake.slideshow = false;
  expectError(runGate(gate, control(), body("next")).answer.reply, http::status::conflict,
              "PowerPoint slideshow must be foreground");
  EXPECT_EQ(fake.keys.size(), 2u);
}

TEST_F(GateTest, ExitClosesTheServerWhateverElseHolds) {
  fake.slideshow = false;
  EXPECT_EQ(runGate(gate, control(), body("play")).answer.reply.result(), http::status::no_content);
  auto const run = runGate(gate, control(), body("exit"));  // within the cooldown
  EXPECT_EQ(run.answer.reply.result(), http::status::no_content);
  EXPECT_TRUE(run.answer.closeServer);
  EXPECT_EQ(run.answer.reply.body().size(), 0u);
  EXPECT_EQ(header(run.answer.reply, "Content-Type"), "<none>");
}

// A control request already past the checks when an exit is accepted on
// another connection, whose body comes only after the exit's reply, is
// refused: the host is ending, and it says so rather than press a key.
TEST_F(GateTest, NoKeyForAControlRequestWhoseBodyComesAfterAnExit) {
  for (auto const* word : {"play", "next", "up"}) {
    FakeDesktop desktop;
    Injector exiting(desktop.desktop());
    gate.injector = &exiting;
    boost::asio::io_context context;
    boost::asio::steady_timer bodyArrives(context, boost::asio::steady_timer::time_point::max());
    std::optional<Answer> late, exit;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
          late = co_await requestGate(gate, control(), [&](std::size_t) -> boost::asio::awaitable<Body> {
            co_await bodyArrives.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return body(word);
          });
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
          exit = co_await requestGate(gate, control(), [](std::size_t) -> boost::asio::awaitable<Body> {
            co_return body("exit");
          });
          bodyArrives.cancel();
        },
        boost::asio::detached);
    context.run();
    ASSERT_TRUE(exit && late) << word;
    EXPECT_EQ(exit->reply.result(), http::status::no_content);
    EXPECT_TRUE(exit->closeServer);
    expectError(late->reply, http::status::service_unavailable, "exiting");
    EXPECT_EQ(header(late->reply, "Connection"), "close") << word;
    EXPECT_EQ(header(late->reply, "X-Frame-Options"), "DENY");
    EXPECT_FALSE(late->closeServer);
    EXPECT_TRUE(desktop.keys.empty()) << word;
  }
}

}  // namespace
}  // namespace revazov
