#include "server.h"

#include "deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <tuple>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace revazov {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr auto awaitable = asio::as_tuple(asio::use_awaitable);

// How long, and how much, a connection this side ends is still read from.
constexpr auto lingerTime = 2s;
constexpr std::size_t lingerBytes = 256 * 1024;

// Replies the HTTP layer writes itself, before any handler runs; the
// connection closes after each.
constexpr std::string_view headersTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";

// A peer that went away or timed out is no malformed request.
bool isMalformed(error_code const& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Accept failures that say the listener itself is gone; every other one
// passes (descriptors run out, a peer resets before it is taken, and
// whatever codes a stack has for those, as Wine's own).
bool listenerGone(error_code const& ec) {
  return ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported ||
         ec == asio::error::operation_aborted;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    int const hi = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
    int const lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Whether the last transfer coding of all Transfer-Encoding fields taken
// together is exactly chunked. Beast frames a body as chunked on a looser
// reading ("chunked)" passes): only both agreeing make a body's end known.
bool endsInChunked(http::request_header<> const& head) {
  std::string_view last;
  auto const [first, end] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != end; ++field) {
    std::string_view const value = field->value();
    std::size_t from = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
      if (i < value.size() && value[i] != ',') continue;
      auto item = value.substr(from, i - from);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) last = item;
      from = i + 1;
    }
  }
  return last.size() == 7 && startsWithIgnoringCase(last, "chunked");
}

std::string firstValue(http::request_header<> const& head, auto field) {
  auto const it = head.find(field);
  return it == head.end() ? std::string() : std::string(it->value());
}

// Writes what the socket takes without waiting: the whole reply, or up to
// would_block, with the serializer left where the socket stopped.
// The socket is in non-blocking mode (set once per connection).
void writeNow(tcp::socket& socket, http::response_serializer<PiecesBody>& serializer, error_code& ec) {
  if (serializer.split()) {
    http::write_header(socket, serializer, ec);
  } else {
    http::write(socket, serializer, ec);
  }
}

}  // namespace

bool parseRequestTarget(std::string_view target, Request& out) {
  if (target.empty()) return false;
  std::string_view rest = target;
  if (target != "*" && target.front() != '/') {
    std::size_t schemeEnd = 0;
    if (startsWithIgnoringCase(target, "http://")) {
      schemeEnd = 7;
    } else if (startsWithIgnoringCase(target, "https://")) {
      schemeEnd = 8;
    } else {
      return false;
    }
    auto const authorityEnd = target.find_first_of("/?", schemeEnd);
    auto const authority = target.substr(schemeEnd, authorityEnd - schemeEnd);
    if (authority.empty()) return false;
    out.host = std::string(authority);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : target.substr(authorityEnd);
  }
  auto const q = rest.find('?');
  out.rawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return unescape(rest.substr(0, q), out.path);
}

std::string openListener(tcp::acceptor& listener, std::function<std::string(std::uintptr_t)> const& guard) {
  error_code ec;
  listener.open(tcp::v4(), ec);
  if (ec) return "cannot open a TCP listener: " + ec.message();
  if (auto problem = guard(static_cast<std::uintptr_t>(listener.native_handle())); !problem.empty()) {
    return problem;
  }
  listener.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) return "cannot bind 127.0.0.1:0: " + ec.message();
  listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on 127.0.0.1: " + ec.message();
  return {};
}

struct Server::Worker {
  explicit Worker(asio::io_context& loop) : context(loop), keep(asio::make_work_guard(loop)) {}
  asio::io_context& context;
  std::unique_ptr<asio::io_context> own;  // all but the listener's
  asio::executor_work_guard<asio::io_context::executor_type> keep;  // until the close
  std::vector<tcp::socket*> sockets;  // the open connections; touched only on this worker's thread

  // On this worker's thread: drops every connection and lets the loop end
  // once their tasks have.
  void closeAll() {
    for (auto* socket : sockets) {
      error_code ignored;
      socket->cancel(ignored);
      socket->close(ignored);
    }
    keep.reset();
  }
};

Server::Server(tcp::acceptor listener, Handler handler, ServerLimits limits, FileSender files)
    : context_(static_cast<asio::io_context&>(listener.get_executor().context())),
      listener_(std::move(listener)),
      handler_(std::move(handler)),
      limits_(limits),
      files_(std::move(files)) {
  error_code ec;
  port_ = listener_.local_endpoint(ec).port();
}

Server::~Server() {
  error_code ec;
  listener_.close(ec);
}

Server::Ended Server::serve(unsigned threads) {
  {
    std::lock_guard const hold(lock_);
    if (closed_) return {true, {}};
    workers_.push_back(std::make_unique<Worker>(context_));
    for (unsigned i = 1; i < std::max(threads, 1u); ++i) {
      auto own = std::make_unique<asio::io_context>(1);
      workers_.push_back(std::make_unique<Worker>(*own));
      workers_.back()->own = std::move(own);
    }
  }
  asio::co_spawn(context_, acceptLoop(), asio::detached);
  std::vector<std::thread> threadsRunning;
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    threadsRunning.emplace_back([worker = workers_[i].get()] { worker->context.run(); });
  }
  context_.run();
  for (auto& t : threadsRunning) t.join();
  std::lock_guard const hold(lock_);
  return {error_.empty(), error_};
}

void Server::close() {
  if (closed_.exchange(true)) return;
  std::lock_guard const hold(lock_);
  asio::post(context_, [this] {
    error_code ec;
    listener_.close(ec);
  });
  for (auto const& worker : workers_) asio::post(worker->context, [w = worker.get()] { w->closeAll(); });
}

bool Server::sendsFromFile(PiecesBody::value_type const& body) const {
  if (!files_.offsetOf) return false;
  for (std::size_t i = 0; i < body.count(); ++i) {
    auto const piece = body.piece(i);
    if (piece.size() >= fileSendThreshold && files_.offsetOf(piece.data(), piece.size()) >= 0) return true;
  }
  return false;
}

// Each piece that lies in the file goes by the sender, the others (the
// texts of a multipart reply) from memory.
asio::awaitable<error_code> Server::writeFromFile(tcp::socket& socket, PiecesBody::value_type const& body) {
  for (std::size_t i = 0; i < body.count(); ++i) {
    auto piece = body.piece(i);
    auto const offset = piece.size() >= fileSendThreshold ? files_.offsetOf(piece.data(), piece.size()) : -1;
    if (offset < 0) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece.data(), piece.size()), awaitable);
      if (ec) co_return ec;
      continue;
    }
    for (std::size_t done = 0; done < piece.size();) {
      auto const sent = files_.send(static_cast<std::uintptr_t>(socket.native_handle()),
                                    offset + static_cast<std::int64_t>(done), piece.size() - done);
      if (sent < 0) co_return asio::error::broken_pipe;
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, awaitable);
      if (ec) co_return ec;
    }
  }
  co_return error_code{};
}

void Server::fail(std::string error) {
  {
    std::lock_guard const hold(lock_);
    error_ = std::move(error);
  }
  close();
}

asio::awaitable<void> Server::acceptLoop() {
  auto backoff = 5ms;
  asio::steady_timer pause(context_);
  for (std::size_t next = 0; !closed_; next = (next + 1) % workers_.size()) {
    auto& worker = *workers_[next];
    auto [ec, socket] = co_await listener_.async_accept(worker.context, awaitable);
    if (closed_) break;
    if (!ec) {
      backoff = 5ms;
      asio::co_spawn(worker.context, session(worker, std::move(socket)), asio::detached);
      continue;
    }
    if (listenerGone(ec)) {
      fail(ec.message());
      break;
    }
    std::fprintf(stderr, "http: Accept error: %s; retrying in %dms\n", ec.message().c_str(),
                 static_cast<int>(backoff.count()));
    pause.expires_after(backoff);
    co_await pause.async_wait(awaitable);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
}

asio::awaitable<void> Server::session(Worker& worker, tcp::socket socket) {
  if (closed_) co_return;  // the close has been here already
  worker.sockets.push_back(&socket);
  auto const deadline = std::make_shared<Deadline>(socket);
  struct Unregister {
    Worker& worker;
    tcp::socket* socket;
    Deadline& deadline;
    ~Unregister() {
      deadline.stop();
      std::erase(worker.sockets, socket);
    }
  } const unregister{worker, &socket, *deadline};
  using Expiry = Deadline::Expiry;
  auto const now = [] { return std::chrono::steady_clock::now(); };

  // Set when this side ends a connection after a reply that got out: see
  // the lingering close below.
  bool linger = false;
  auto writeFixed = [&](std::string_view text) -> asio::awaitable<void> {
    deadline->set(now() + limits_.writeTimeout, Expiry::close);
    auto [writeError, n] = co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), awaitable);
    deadline->clear();
    linger = !writeError;
  };

  error_code ec;
  socket.non_blocking(true, ec);  // so that a write can be tried without waiting
  if (ec) co_return;
  // A reply's head and a body sent from the file after it are two writes:
  // Nagle would hold the second until the peer acknowledged the first.
  socket.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  auto start = now();
  for (bool first = true;; first = false) {
    if (!first) {
      if (buffer.size() == 0) {
        deadline->set(now() + limits_.idleTimeout, Expiry::close);
        auto [readError, n] = co_await socket.async_read_some(buffer.prepare(4096), awaitable);
        deadline->clear();
        if (readError) break;
        buffer.commit(n);
      }
      start = now();
    }

    http::request_parser<http::string_body> parser;
    // Beast counts its limit afresh after the request line, so the exact
    // one, over the whole block, is kept here; Beast's only stops a single
    // parse from running on.
    parser.header_limit(static_cast<std::uint32_t>(limits_.headerBlockLimit() + 1));
    parser.body_limit(boost::none);  // a limit is set when a body is read
    // Most requests arrive whole in one read: what is here is parsed before
    // anything is awaited.
    error_code headerError;
    std::size_t headerBytes = 0;  // taken by the parser so far
    for (;;) {
      auto const used = parser.put(buffer.data(), headerError);
      buffer.consume(used);
      headerBytes += used;
      if (headerError != http::error::need_more || headerBytes + buffer.size() > limits_.headerBlockLimit()) break;
      deadline->set(start + limits_.headerTimeout, Expiry::close);
      auto [readError, n] = co_await socket.async_read_some(buffer.prepare(4096), awaitable);
      deadline->clear();
      buffer.commit(n);
      if (readError) {
        // The peer ended mid-block: a block already too long still gets
        // its answer; anything else is dropped.
        headerError = readError == asio::error::eof ? http::error::partial_message : readError;
        break;
      }
    }
    bool const unfinished = headerError == http::error::need_more || headerError == http::error::partial_message;
    bool const tooLong = (!headerError && headerBytes > limits_.headerBlockLimit()) ||
                         (unfinished && headerBytes + buffer.size() > limits_.headerBlockLimit());
    if (headerError == http::error::header_limit || tooLong) {
      co_await writeFixed(headersTooLarge);
      break;
    }
    if (headerError) {
      if (isMalformed(headerError)) co_await writeFixed(badRequest);
      break;
    }

    auto const& head = parser.get();
    auto const hostFields = head.equal_range(http::field::host);
    auto const hosts = std::distance(hostFields.first, hostFields.second);
    // Without chunked as the last coding a request body has no known end
    // (RFC 9112, 6.3): whatever follows could be read as a request.
    bool const coded = head.find(http::field::transfer_encoding) != head.end();
    bool const unframed = coded && !(parser.chunked() && endsInChunked(head));
    Request req;
    req.method = std::string(head.method_string());
    req.host = firstValue(head, http::field::host);
    req.origin = firstValue(head, http::field::origin);
    req.session = firstValue(head, "X-Revazov-Session");
    req.range = firstValue(head, http::field::range);
    if ((head.version() >= 11 && hosts == 0) || hosts > 1 || unframed || !parseRequestTarget(head.target(), req)) {
      co_await writeFixed(badRequest);
      break;
    }

    BodyReader readBody = [&](std::size_t limit) -> asio::awaitable<Body> {
      Body body;
      if (!parser.is_done()) {
        if (auto const length = parser.content_length(); length && *length > limit) {
          body.status = Body::Status::tooLarge;
          co_return body;
        }
        parser.body_limit(limit);
        // A body that came with its head is parsed from what is here.
        error_code bodyError;
        while (!parser.is_done() && buffer.size() > 0 && !bodyError) {
          auto const used = parser.put(buffer.data(), bodyError);
          buffer.consume(used);
          if (used == 0) break;
        }
        if (bodyError == http::error::need_more) bodyError = {};
        if (!bodyError && !parser.is_done()) {
          // Cancel rather than close on time-out, so the refusal can still be written.
          deadline->set(start + limits_.readTimeout, Expiry::cancel);
          std::tie(bodyError, std::ignore) = co_await http::async_read(socket, buffer, parser, awaitable);
          deadline->clear();
        }
        if (bodyError) {
          body.status = bodyError == http::error::body_limit ? Body::Status::tooLarge : Body::Status::failed;
          co_return body;
        }
      }
      body.bytes = parser.get().body();
      co_return body;
    };

    std::optional<Answer> answer;
    std::string fault;
    if (req.method == "OPTIONS" && head.target() == "*") {
      answer.emplace();
      answer->reply.result(http::status::ok);
      answer->reply.prepare_payload();
    } else {
      try {
        answer = co_await handler_(req, readBody);
      } catch (std::exception const& e) {
        fault = e.what();
      } catch (...) {
        fault = "unknown fault";
      }
    }
    if (!answer) {
      error_code ec;
      auto const peer = socket.remote_endpoint(ec);
      std::fprintf(stderr, "http: panic serving %s:%u: %s\n", peer.address().to_string().c_str(),
                   static_cast<unsigned>(peer.port()), fault.c_str());
      break;
    }

    auto& reply = answer->reply;
    // An unread body would be taken for the next request.
    // A Transfer-Encoding in HTTP/1.0 may have been framed otherwise by
    // whatever passed it on (RFC 9112, 6.1): nothing more is read after it.
    bool const framedOld = head.version() < 11 && coded;
    bool const keep = reply.keep_alive() && head.keep_alive() && parser.is_done() && !framedOld && !closed_;
    reply.version(11);
    if (!keep) {
      reply.set(http::field::connection, "close");
    } else if (head.version() < 11) {
      reply.set(http::field::connection, "keep-alive");
    }
    // Written at once as far as the socket takes it; only the rest waits.
    deadline->set(now() + limits_.writeTimeout, Expiry::close);
    bool const headOnly = head.method() == http::verb::head;
    bool const fromFile = !headOnly && sendsFromFile(reply.body());
    http::response_serializer<PiecesBody> serializer(reply);
    // The head of a reply to HEAD, its Content-Length included, and no body.
    serializer.split(headOnly || fromFile);
    error_code writeError;
    writeNow(socket, serializer, writeError);
    if (writeError == asio::error::would_block) {
      if (serializer.split()) {
        std::tie(writeError, std::ignore) = co_await http::async_write_header(socket, serializer, awaitable);
      } else {
        std::tie(writeError, std::ignore) = co_await http::async_write(socket, serializer, awaitable);
      }
    }
    if (!writeError && fromFile) writeError = co_await writeFromFile(socket, reply.body());
    deadline->clear();
    // An accepted exit ends the server whether or not its reply got out,
    // and only after the reply had its chance, from a task of its own.
    if (answer->closeServer) asio::post(socket.get_executor(), [this] { close(); });
    linger = !writeError;
    if (writeError || !keep) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (linger && !closed_) {
    // Closing with bytes of the peer's still unread would reset the
    // connection, and a reset destroys the reply still on its way (RFC
    // 9112, 9.6). So what the peer goes on sending is read and dropped
    // until it closes too, for a short while at most.
    deadline->set(now() + lingerTime, Expiry::close);
    buffer.clear();
    for (std::size_t total = 0; total < lingerBytes;) {
      auto [readError, n] = co_await socket.async_read_some(buffer.prepare(4096), awaitable);
      if (readError) break;
      total += n;
    }
    deadline->clear();
  }
  socket.close(ec);
}

}  // namespace revazov
