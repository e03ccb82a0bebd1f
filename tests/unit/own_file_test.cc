// Sending the served tree straight from the executable's file, with the
// real platform calls, over real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "fakes.h"
#include "app/gate.h"
#include "os/platform.h"
#include "http/server.h"

namespace revazov {
Tree largeTree();

namespace {

using namespace std::chrono_literals;

std::string fileBytes(char const* path, std::int64_t offset, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::string out(size, '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

TEST(OwnFile, TreeBytesAreFoundInTheExecutableFile) {
  auto const data = largeTree().find("large.bin").data;
  ASSERT_GT(data.size(), 8000000u);
  auto const offset = platform::ownFileOffset(data.data(), data.size());
  ASSERT_GE(offset, 0);
  EXPECT_EQ(fileBytes("/proc/self/exe", offset, data.size()), data);
  std::string const onTheHeap(data);
  EXPECT_EQ(platform::ownFileOffset(onTheHeap.data(), onTheHeap.size()), -1);
}

// Reads one whole reply with a small receive buffer, slowly at first, so
// that the sender has to wait for the socket many times.
std::string fetch(std::uint16_t port, std::string const& request) {
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  for (int i = 0;; ++i) {
    if (i < 20) std::this_thread::sleep_for(5ms);
    auto const n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(OwnFile, RepliesSentFromTheFileCarryTheRightBytes) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor listener(context);
  ASSERT_EQ(openListener(listener, [](std::uintptr_t) { return std::string(); }), "");
  testing::FakeDesktop fake;
  Injector injector(fake.desktop());
  Gate gate;
  gate.tree = largeTree();
  gate.injector = &injector;
  // Later on, the sender takes little at a time and claims now and then
  // that the socket would block, as a slow reader's socket does.
  std::atomic<bool> choppy{false};
  std::atomic<int> sends{0};
  FileSender const sender{platform::ownFileOffset, [&](std::uintptr_t s, std::int64_t at, std::size_t n) {
                            if (choppy && ++sends % 2 == 0) return std::int64_t{0};
                            return platform::sendOwnFile(s, at, choppy ? std::min<std::size_t>(n, 1000) : n);
                          }};
  Server server(std::move(listener), [&](Request const& req, BodyReader body) {
    return requestGate(gate, req, std::move(body));
  }, {}, sender);
  gate.listenerAddress = "127.0.0.1:" + std::to_string(server.port());
  auto serving = std::async(std::launch::async, [&] { return server.serve(2); });

  auto const data = std::string(largeTree().find("large.bin").data);
  auto const whole = fetch(server.port(), "GET /large.bin HTTP/1.1\r\nHost: " + gate.listenerAddress +
                                              "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole.substr(0, 200);
  EXPECT_NE(whole.find("Content-Length: " + std::to_string(data.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), data);

  choppy = true;
  // Two ranges: file pieces between texts of the reply's own.
  auto const ranged = fetch(server.port(), "GET /large.bin HTTP/1.1\r\nHost: " + gate.listenerAddress +
                                               "\r\nRange: bytes=5-9,100000-250000\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(ranged.starts_with("HTTP/1.1 206 Partial Content\r\n")) << ranged.substr(0, 200);
  EXPECT_NE(ranged.find("\r\n\r\n" + data.substr(5, 5) + "\r\n--"), std::string::npos);
  EXPECT_NE(ranged.find("\r\n\r\n" + data.substr(100000, 150001) + "\r\n--"), std::string::npos);
  EXPECT_GT(sends.load(), 150);

  // Peers that reset once the reply has begun: sending the rest of the file
  // fails, the process lives on (sendfile raises SIGPIPE) and so does serving.
  choppy = false;
  for (int i = 0; i < 50; ++i) {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string const request = "GET /large.bin HTTP/1.1\r\nHost: " + gate.listenerAddress + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char some[512];
    ::recv(fd, some, sizeof some, 0);  // the reply has begun
    linger const abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }
  auto const after = fetch(server.port(), "GET /large.bin HTTP/1.1\r\nHost: " + gate.listenerAddress +
                                              "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(after.substr(after.find("\r\n\r\n") + 4), data);

  server.close();
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace revazov
