// The HTTP layer over real loopback sockets, with short limits.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "fakes.h"
#include "app/gate.h"

namespace revazov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw client: whatever bytes the test writes, whatever the server sends.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(std::string_view bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until the server closes or `wait` passes with nothing new.
  std::string receive(std::chrono::milliseconds wait = 2000ms) {
    std::string got;
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      auto const n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Reads one reply by its Content-Length (no body when there is none).
  std::string reply(std::chrono::milliseconds wait = 2000ms) {
    std::string got;
    char c;
    auto const until = Clock::now() + wait;
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(fd_, &c, 1, 0) != 1) {
        closed_ = true;
        break;
      }
      got += c;
      if (auto const end = got.find("\r\n\r\n"); end != std::string::npos) {
        auto const at = got.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
        if (got.size() >= end + 4 + length) break;
      }
    }
    return got;
  }
  bool closed() const { return closed_; }
  int fd() const { return fd_; }
  ssize_t sendRaw(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  ssize_t recvRaw() {
    char c;
    return ::recv(fd_, &c, 1, 0);
  }
  // Closes at once with a reset: whatever the server writes next fails.
  void reset() {
    linger const abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool closed_ = false;
};

std::string noGuard(std::uintptr_t) { return {}; }

Handler const answerNoContent = [](Request const&, BodyReader) -> boost::asio::awaitable<Answer> {
  Answer answer;
  answer.reply.result(boost::beast::http::status::no_content);
  co_return answer;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boost::asio::ip::tcp::acceptor listener(context);
    ASSERT_EQ(openListener(listener, noGuard), "");
    ServerLimits limits;
    limits.headerTimeout = 300ms;
    limits.readTimeout = 600ms;
    limits.idleTimeout = 500ms;
    server = std::make_unique<Server>(std::move(listener), [this](Request const& req, BodyReader body) {
      if (req.path == "/fault") throw std::runtime_error("handler fault");
      return requestGate(gate, req, std::move(body));
    }, limits);
    port = server->port();
    gate.listenerAddress = "127.0.0.1:" + std::to_string(port);
    gate.originUrl = "http://" + gate.listenerAddress;
    gate.sessionToken = std::string(64, 'f');
    gate.injector = &injector;
    serving = std::async(std::launch::async, [this] { return server->serve(2); });
  }
  void TearDown() override {
    server->close();
    if (serving.valid()) {
      EXPECT_EQ(serving.wait_for(5s), std::future_status::ready);
    }
  }

  std::string get(std::string_view path) const {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\n\r\n";
  }
  std::string control(std::string_view body, std::string_view extra = "") const {
    return "POST /control HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\nOrigin: " + gate.originUrl +
           "\r\nX-Revazov-Session: " + gate.sessionToken + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(extra) + "\r\n" + std::string(body);
  }

  boost::asio::io_context context;
  testing::FakeDesktop fake;
  Injector injector{fake.desktop()};
  Gate gate;
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
  std::future<Server::Ended> serving;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsThenIdlesOut) {
  Client c(port);
  c.send(get("/alive"));
  EXPECT_TRUE(c.reply().starts_with("HTTP/1.1 204 No Content\r\n"));
  c.send(get("/alive") + get("/alive"));  // pipelined
  EXPECT_TRUE(c.reply().starts_with("HTTP/1.1 204"));
  EXPECT_TRUE(c.reply().starts_with("HTTP/1.1 204"));
  auto const start = Clock::now();
  EXPECT_EQ(c.receive(3000ms), "");
  EXPECT_TRUE(c.closed());
  EXPECT_GE(Clock::now() - start, 400ms);
}

TEST_F(ServerTest, OversizedHeadersGetTheFixed431) {
  Client big(port);
  big.send("GET /alive HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\nX-Pad: " + std::string(12400, 'a') +
           "\r\n\r\n");
  EXPECT_EQ(big.receive(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_TRUE(big.closed());

  Client within(port);  // 8192 plus the margin still passes
  within.send("GET /alive HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\nX-Pad: " + std::string(11000, 'a') +
              "\r\n\r\n");
  EXPECT_TRUE(within.reply().starts_with("HTTP/1.1 204"));
}

// The header block runs from the request line to the empty line that ends it.
TEST_F(ServerTest, HeaderLimitIsExact) {
  auto const limit = ServerLimits{}.maxHeaderBytes + ServerLimits::headerMargin;
  auto const withBlock = [&](std::size_t size) {
    std::string const head = "GET /alive HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\nX-Pad: ";
    return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
  };
  for (auto const size : {limit - 1, limit}) {
    Client c(port);
    c.send(withBlock(size));
    EXPECT_TRUE(c.reply().starts_with("HTTP/1.1 204")) << size;
  }
  for (auto const size : {limit + 1, limit + 64, limit + 2000}) {
    Client c(port);
    c.send(withBlock(size));
    EXPECT_TRUE(c.receive().starts_with("HTTP/1.1 431 ")) << size;
    EXPECT_TRUE(c.closed()) << size;
  }
  // Past the limit without its end: answered once the limit is passed,
  // not left to time out.
  for (auto const size : {limit + 1, limit + 20, limit + 900}) {
    Client c(port);
    c.send(withBlock(size + 4).substr(0, size));  // size bytes, and no empty line
    EXPECT_TRUE(c.receive(200ms).starts_with("HTTP/1.1 431 ")) << size;
  }
}

// Without chunked last and without Content-Length the body's end is unknown:
// what follows the head must never be taken for a request.
TEST_F(ServerTest, TransferEncodingNotEndingInChunkedIs400) {
  for (std::string const coding :
       {"identity", "gzip", "chunked, gzip", "chunked, identity", "chunked)", "gzip\r\nTransfer-Encoding: chunked)"}) {
    Client c(port);
    c.send("GET /alive HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\nTransfer-Encoding: " + coding +
           "\r\n\r\n0\r\n\r\n" + get("/alive"));
    auto const r = c.receive();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n")) << coding << ": " << r;
    EXPECT_EQ(r.find("HTTP/1.1", 1), std::string::npos) << coding << ": " << r;
    EXPECT_TRUE(c.closed()) << coding;
  }
}

// The body would be taken as decoded when it never was.
TEST_F(ServerTest, TransferCodingBesideChunkedIs501) {
  for (std::string const coding : {"gzip, chunked", "x-unknown, chunked", "identity, chunked",
                                   "gzip\r\nTransfer-Encoding: chunked"}) {
    Client c(port);
    c.send("POST /control HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\nOrigin: " + gate.originUrl +
           "\r\nX-Revazov-Session: " + gate.sessionToken + "\r\nTransfer-Encoding: " + coding +
           "\r\n\r\n4\r\nplay\r\n0\r\n\r\n" + get("/alive"));
    EXPECT_EQ(c.receive(),
              "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n501 Not Implemented")
        << coding;
    EXPECT_TRUE(c.closed()) << coding;
  }
  EXPECT_TRUE(fake.keys.empty());
}

TEST_F(ServerTest, HeadFieldsAreBoundedInNumber) {
  auto const limit = ServerLimits{}.maxHeaderFields;
  auto const withFields = [&](std::size_t n) {
    std::string head = "GET /alive HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\n";
    for (std::size_t i = 1; i < n; ++i) head += "a:\r\n";
    return head + "\r\n";
  };
  Client at(port);
  at.send(withFields(limit));
  EXPECT_TRUE(at.reply().starts_with("HTTP/1.1 204"));
  for (auto const n : {limit + 1, std::size_t{3000}}) {
    Client c(port);
    c.send(withFields(n));
    EXPECT_TRUE(c.receive().starts_with("HTTP/1.1 431 ")) << n;
    EXPECT_TRUE(c.closed()) << n;
  }
}

TEST_F(ServerTest, RepliesToHeadHaveNoBody) {
  Client c(port);
  c.send("HEAD / HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\n\r\n" + get("/alive"));
  auto const r = c.receive(500ms);
  auto const end = r.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << r;
  EXPECT_TRUE(r.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r;
  EXPECT_NE(r.find("Content-Length: 7\r\n"), std::string::npos) << r;
  EXPECT_TRUE(r.substr(end + 4).starts_with("HTTP/1.1 204 No Content\r\n")) << r;
}

TEST_F(ServerTest, ExitIsCarriedOutWhenItsReplyCannotBeWritten) {
  {
    Client c(port);
    c.send(control("exit"));
    c.reset();
  }
  ASSERT_EQ(serving.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(serving.get().closed);
}

TEST_F(ServerTest, AnAcceptedExitEndsItsConnectionAndNothingAfterItActs) {
  Client other(port);
  Client c(port);
  c.send(control("exit") + control("play"));  // pipelined in one write
  auto const r = c.receive();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 204 No Content\r\n")) << r;
  EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("HTTP/1.1", 1), std::string::npos) << r;
  EXPECT_TRUE(c.closed());
  other.send(control("play"));
  EXPECT_EQ(other.receive(500ms), "");
  ASSERT_EQ(serving.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(serving.get().closed);
  EXPECT_TRUE(fake.keys.empty());
}

TEST_F(ServerTest, MalformedRequestsGet400) {
  std::string const requests[] = {
      "GARBAGE\r\n\r\n",
      "GET /alive HTTP/1.1\r\n\r\n",  // HTTP/1.1 without Host
      "GET /alive HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /al%zzive HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\n\r\n",
      "GET alive HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\n\r\n",
      "POST /control HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
  };
  for (auto const& r : requests) {
    Client c(port);
    c.send(r);
    EXPECT_TRUE(c.receive().starts_with("HTTP/1.1 400 Bad Request\r\n")) << r;
    EXPECT_TRUE(c.closed());
  }
  Client old(port);  // HTTP/1.0 may leave out Host: the gate then refuses it
  old.send("GET /alive HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.receive().starts_with("HTTP/1.1 404 Not Found\r\n"));
}

// A connection the server ends while the peer is still sending ends with
// its close, not a reset: where a reset drops what the peer has not read
// yet (as Windows does), the reply would be lost with it.
TEST_F(ServerTest, APeerStillSendingSeesACloseNotAReset) {
  std::string const cases[] = {
      "GARBAGE\r\n\r\n",       // the layer's own 400
      control("0123456789abc"),  // over the body limit: 413 and close
  };
  for (auto const& request : cases) {
    Client c(port);
    c.send(request);
    auto const r = c.receive(500ms);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ") || r.ends_with("size\n")) << r;
    EXPECT_TRUE(c.closed());  // the server's side is done
    for (int i = 0; i < 3; ++i) {  // the peer goes on sending a little
      c.sendRaw(std::string(1000, 'x'));
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(c.sendRaw("x"), 1) << request;
    EXPECT_EQ(c.recvRaw(), 0) << request << ": " << std::strerror(errno);
  }
}

TEST_F(ServerTest, TargetsAreDecodedAndAbsoluteFormNamesTheHost) {
  Client c(port);
  c.send("GET /%61live HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\n\r\n");
  EXPECT_TRUE(c.reply().starts_with("HTTP/1.1 204"));
  c.send("GET http://" + gate.listenerAddress + "/alive HTTP/1.1\r\nHost: elsewhere\r\n\r\n");
  EXPECT_TRUE(c.reply().starts_with("HTTP/1.1 204"));
  c.send("GET http://localhost/alive HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\n\r\n");
  EXPECT_TRUE(c.reply().starts_with("HTTP/1.1 404"));
}

TEST_F(ServerTest, OptionsStarIsAnsweredByTheServer) {
  Client c(port);
  c.send("OPTIONS * HTTP/1.1\r\nHost: anything\r\n\r\n");
  auto const r = c.reply();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_NE(r.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(ServerTest, SlowHeadersAreDroppedWithoutReply) {
  Client c(port);
  auto const start = Clock::now();
  c.send("GET /alive HTTP/1.1\r\nHost: ");
  EXPECT_EQ(c.receive(3000ms), "");
  EXPECT_TRUE(c.closed());
  EXPECT_GE(Clock::now() - start, 250ms);
}

TEST_F(ServerTest, StalledUploadDelaysNoOneElseAndEndsIn413) {
  Client slow(port);
  slow.send("POST /control HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\nOrigin: " + gate.originUrl +
            "\r\nX-Revazov-Session: " + gate.sessionToken + "\r\nContent-Length: 4\r\n\r\npl");
  Client other(port);
  other.send(get("/alive"));
  EXPECT_TRUE(other.reply(200ms).starts_with("HTTP/1.1 204"));
  auto const r = slow.reply(3000ms);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << r;
  EXPECT_TRUE(r.ends_with("size\n"));
  EXPECT_TRUE(fake.keys.empty());
}

TEST_F(ServerTest, BodyLimitClosesTheConnection) {
  Client c(port);
  c.send(control("0123456789abc"));
  auto const r = c.receive();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 413")) << r;
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(c.closed());

  Client chunked(port);
  chunked.send("POST /control HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\nOrigin: " + gate.originUrl +
               "\r\nX-Revazov-Session: " + gate.sessionToken +
               "\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n0123456\r\n6\r\n789abc\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.receive().starts_with("HTTP/1.1 413"));

  Client twelve(port);  // 12 bytes are read, and are no action
  twelve.send(control("0123456789ab"));
  auto const t = twelve.reply();
  EXPECT_TRUE(t.starts_with("HTTP/1.1 400")) << t;
  EXPECT_TRUE(t.ends_with("action\n"));
}

TEST_F(ServerTest, ChunkedControlBodyIsRead) {
  Client c(port);
  c.send("POST /control HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\nOrigin: " + gate.originUrl +
         "\r\nX-Revazov-Session: " + gate.sessionToken +
         "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\npl\r\n2\r\nay\r\n0\r\n\r\n");
  EXPECT_TRUE(c.reply().starts_with("HTTP/1.1 204"));
  EXPECT_EQ(fake.keys.size(), 2u);
}

// The heartbeat's reply and the refusal in the cooldown are put on the
// wire once; an exchange that needs them changed gets the same bytes with
// its Connection field after the others.
TEST_F(ServerTest, APreparedReplyChangesOnlyWhereTheExchangeAsks) {
  Client first(port);
  first.send(control("play"));
  ASSERT_TRUE(first.reply().starts_with("HTTP/1.1 204"));  // the cooldown runs from here
  struct Case {
    char const* name;
    std::string request;
    char const* connection;  // the field added; none: the reply as prepared
  };
  auto const alive10 = "GET /alive HTTP/1.0\r\nHost: " + gate.listenerAddress;
  auto const control10 = [&](std::string_view extra) {
    auto r = control("play", extra);
    r.replace(r.find("HTTP/1.1"), 8, "HTTP/1.0");
    return r;
  };
  struct Kind {
    std::string plain;
    char const* status;
    std::vector<Case> cases;
  };
  Kind const kinds[] = {
      {get("/alive"), "HTTP/1.1 204 No Content\r\n",
       {{"HTTP/1.0 asking to keep the connection", alive10 + "\r\nConnection: keep-alive\r\n\r\n", "keep-alive"},
        {"HTTP/1.0", alive10 + "\r\n\r\n", "close"},
        {"HTTP/1.1 asking to close", get("/alive").insert(get("/alive").size() - 2, "Connection: close\r\n"), "close"}}},
      {control("play"), "HTTP/1.1 429 Too Many Requests\r\n",
       {{"HTTP/1.0 asking to keep the connection", control10("Connection: keep-alive\r\n"), "keep-alive"},
        {"HTTP/1.1 asking to close", control("play", "Connection: close\r\n"), "close"}}},
  };
  for (auto const& kind : kinds) {
    Client c(port);
    c.send(kind.plain);
    auto const plain = c.reply();
    ASSERT_TRUE(plain.starts_with(kind.status)) << plain;
    EXPECT_EQ(plain.find("Connection:"), std::string::npos);
    auto const headEnd = plain.find("\r\n\r\n") + 2;
    for (auto const& k : kind.cases) {
      SCOPED_TRACE(k.name);
      Client other(port);
      other.send(k.request);
      auto const expected = plain.substr(0, headEnd) + "Connection: " + k.connection + "\r\n" + plain.substr(headEnd);
      EXPECT_EQ(other.reply(), expected);
    }
  }
}

TEST_F(ServerTest, UnreadBodyEndsTheConnectionAfterTheReply) {
  Client c(port);
  c.send("GET /alive HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\nContent-Length: 5\r\n\r\nhello");
  auto const r = c.receive();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 204")) << r;
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.closed());
}

TEST_F(ServerTest, HandlerFaultIsLoggedAndServingGoesOn) {
  ::testing::internal::CaptureStderr();
  {
    Client c(port);
    c.send(get("/fault"));
    EXPECT_EQ(c.receive(), "");
    EXPECT_TRUE(c.closed());
  }
  auto const log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.starts_with("http: panic serving 127.0.0.1:")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  Client next(port);
  next.send(get("/alive"));
  EXPECT_TRUE(next.reply().starts_with("HTTP/1.1 204"));
}

TEST_F(ServerTest, ExitRepliesThenClosesEverything) {
  Client idle(port);
  idle.send(get("/alive"));
  EXPECT_TRUE(idle.reply().starts_with("HTTP/1.1 204"));
  Client c(port);
  c.send(control("exit"));
  EXPECT_TRUE(c.reply().starts_with("HTTP/1.1 204"));
  ASSERT_EQ(serving.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(serving.get().closed);
  EXPECT_EQ(idle.receive(500ms), "");
  EXPECT_TRUE(idle.closed());
}

// With the host's own timeouts, so only the close can end these connections
// within the second the test waits.
TEST(ServerClose, FromManyThreadsDropsOpenConnections) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor listener(context);
  ASSERT_EQ(openListener(listener, noGuard), "");
  Server server(std::move(listener), answerNoContent);
  auto serving = std::async(std::launch::async, [&] { return server.serve(2); });
  std::string const alive = "GET /alive HTTP/1.1\r\nHost: x\r\n\r\n";
  Client idle(server.port()), midway(server.port());
  idle.send(alive);  // a served, kept-alive connection
  EXPECT_TRUE(idle.reply().starts_with("HTTP/1.1 204"));
  midway.send(alive);
  EXPECT_TRUE(midway.reply().starts_with("HTTP/1.1 204"));
  midway.send("GET /alive HTTP/1.1\r\nHost: ");  // then stuck in its next request's headers

  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { server.close(); });
  for (auto& t : closers) t.join();
  ASSERT_EQ(serving.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(serving.get().closed);
  EXPECT_EQ(idle.receive(1000ms), "");
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(midway.receive(1000ms), "");
  EXPECT_TRUE(midway.closed());
}

// The request's time limit with the byte bound out of the way: a peer that
// sends without pause never leaves a read pending for the limit to
// cancel, and must still get its 413 at the limit.
TEST(ServerLimit, ARequestSentWithoutPauseStillEndsAtItsTimeLimit) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor listener(context);
  ASSERT_EQ(openListener(listener, noGuard), "");
  ServerLimits limits;
  limits.readTimeout = 300ms;
  limits.bodyFramingBytes = std::size_t{1} << 40;
  Handler const readTheBody = [](Request const&, BodyReader body) -> boost::asio::awaitable<Answer> {
    auto const read = co_await body(12);
    Answer answer;
    answer.reply.result(read.status == Body::Status::read ? boost::beast::http::status::no_content
                                                          : boost::beast::http::status::payload_too_large);
    answer.reply.keep_alive(false);
    co_return answer;
  };
  Server server(std::move(listener), readTheBody, limits);
  auto serving = std::async(std::launch::async, [&] { return server.serve(2); });

  Client c(server.port());
  c.send("POST /control HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;");
  std::string const flood(64 * 1024, 'a');
  std::string reply;
  auto const start = Clock::now();
  while (reply.empty() && Clock::now() - start < 10s) {
    ::send(c.fd(), flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    char buf[512];
    auto const n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  server.close();
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
}

TEST(ServerClose, BeforeServingMakesServeReturnAtOnce) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor listener(context);
  ASSERT_EQ(openListener(listener, noGuard), "");
  Server server(std::move(listener), answerNoContent);
  server.close();
  server.close();
  auto const ended = server.serve(2);
  EXPECT_TRUE(ended.closed);
}

TEST(ServerFailure, AcceptFailingForGoodEndsServingWithTheError) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor listener(context);
  ASSERT_EQ(openListener(listener, noGuard), "");
  auto const fd = listener.native_handle();
  Server server(std::move(listener), answerNoContent);
  auto serving = std::async(std::launch::async, [&] { return server.serve(2); });
  std::this_thread::sleep_for(100ms);
  ::shutdown(fd, SHUT_RD);  // accept() now fails with EINVAL, which no retry mends
  ASSERT_EQ(serving.wait_for(3s), std::future_status::ready);
  auto const ended = serving.get();
  EXPECT_FALSE(ended.closed);
  EXPECT_FALSE(ended.error.empty());
}

TEST(Listener, AnotherSocketCannotBindItsPort) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor listener(context);
  std::uintptr_t guarded = 0;
  ASSERT_EQ(openListener(listener, [&](std::uintptr_t fd) {
    guarded = fd;
    return std::string();
  }), "");
  EXPECT_EQ(guarded, static_cast<std::uintptr_t>(listener.native_handle()));
  auto const port = listener.local_endpoint().port();
  for (int reuse : {0, 1}) {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "reuse " << reuse;
    ::close(fd);
  }
  boost::asio::ip::tcp::acceptor failing(context);
  EXPECT_EQ(openListener(failing, [](std::uintptr_t) { return std::string("refused by guard"); }),
            "refused by guard");
}

// A reply of many small pieces leaves in a few sends, not one a piece: with
// Nagle off, each send is a segment of its own on loopback, which the
// client's TCP_INFO counts.
TEST(ServerWrite, ManyPiecesLeaveInFewSegments) {
  std::string const data = "0123456789";
  struct Case {
    char const* name;
    std::size_t pieces;
  } const cases[] = {{"a hundred pieces", 100}, {"two thousand pieces", 2000}};
  for (auto const& c : cases) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor listener(context);
    ASSERT_EQ(openListener(listener, noGuard), "");
    std::string expected;
    for (std::size_t i = 0; i < c.pieces; ++i) expected += i % 2 ? data.substr(i % 10, 1) : "--" + std::to_string(i);
    Server server(std::move(listener), [&](Request const&, BodyReader) -> boost::asio::awaitable<Answer> {
      Answer answer;
      answer.reply.result(boost::beast::http::status::ok);
      for (std::size_t i = 0; i < c.pieces; ++i) {
        if (i % 2) {
          answer.reply.body().append(std::string_view(data).substr(i % 10, 1));
        } else {
          answer.reply.body().appendText("--" + std::to_string(i));
        }
      }
      answer.reply.prepare_payload();
      co_return answer;
    });
    auto serving = std::async(std::launch::async, [&] { return server.serve(1); });
    Client client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto const got = client.reply();
    // The C library's tcp_info ends where Linux 4.2 went on to count segments.
    struct {
      tcp_info base;
      std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
      std::uint32_t segsOut, segsIn;
    } info{};
    socklen_t size = sizeof info;
    ASSERT_EQ(::getsockopt(client.fd(), IPPROTO_TCP, TCP_INFO, &info, &size), 0);
    ASSERT_EQ(size, sizeof info);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), expected) << c.name;
    // The handshake, the head and the body, with room to spare.
    EXPECT_LE(info.segsIn, 16u) << c.name;
    server.close();
    ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace revazov
