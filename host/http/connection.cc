// One connection of the server, from its first byte to its close: requests
// read within their limits, handed to the handler, and their replies
// written, one after another.
#include "http/connection.h"

#include "http/request-syntax.h"
#include "http/wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <tuple>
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
constexpr std::size_t readSize = 4096;

// Replies the HTTP layer writes itself, before any handler runs; the
// connection closes after each.
constexpr std::string_view headersTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view notImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "501 Not Implemented";

// A peer that went away or timed out is no malformed request.
bool isMalformed(error_code const& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Sends all of buffers, many to a call; waits only when the socket is full
// (it is in non-blocking mode, set once per connection).
asio::awaitable<error_code> sendAll(tcp::socket& socket, std::span<asio::const_buffer const> buffers) {
  beast::buffers_suffix<std::span<asio::const_buffer const>> rest(buffers);
  error_code ec;
  while (beast::buffer_bytes(rest) > 0) {
    auto const n = socket.send(rest, 0, ec);
    rest.consume(n);
    if (ec == asio::error::would_block) std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, awaitable);
    if (ec) co_return ec;
  }
  co_return ec;
}

}  // namespace

Server::Connection::Connection(Server& server, tcp::socket& socket)
    : server_(server), limits_(server.limits_), socket_(socket), deadline_(std::make_shared<Deadline>(socket)) {}

Server::Connection::~Connection() { deadline_->stop(); }

asio::awaitable<void> Server::Connection::run() {
  error_code ec;
  socket_.non_blocking(true, ec);  // so that a write can be tried without waiting
  if (ec) co_return;
  // A reply's head and a body sent from the file after it are two writes:
  // Nagle would hold the second until the peer acknowledged the first.
  socket_.set_option(tcp::no_delay(true), ec);
  auto end = End::next;
  for (bool first = true; end == End::next; first = false) {
    // The next request's first bytes, within the idle limit, unless they
    // came pipelined after the last.
    if (!first && buffer_.size() == 0) {
      deadline_->set(now() + limits_.idleTimeout, Deadline::Expiry::close);
      auto [readError, n] = co_await socket_.async_read_some(buffer_.prepare(readSize), awaitable);
      deadline_->clear();
      buffer_.commit(n);
      if (readError) {
        end = End::drop;
        break;
      }
    }
    end = co_await exchange();
  }
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (end == End::afterReply && !server_.closed_) co_await drainBeforeClose();
  socket_.close(ec);
}

asio::awaitable<Server::Connection::End> Server::Connection::exchange() {
  start_ = now();
  Received got;
  co_await receive(got);
  if (!got.refusal.empty()) co_return co_await writeFixed(got.refusal);
  auto& answer = got.answer;
  if (!answer) co_return End::drop;
  if (answer->closeServer) server_.exited_ = true;  // before the reply goes out

  auto& reply = answer->reply;
  // An unread body would be taken for the next request. A
  // Transfer-Encoding in HTTP/1.0 may have been framed otherwise by
  // whatever passed it on (RFC 9112, 6.1): nothing more is read after it.
  bool const framedOld = got.version < 11 && got.coded;
  bool const keep = reply.keep_alive() && got.keepAlive && got.bodyRead && !framedOld && server_.acting();
  // A prepared reply goes out as it is, unless this exchange changes it.
  if (!answer->prepared.empty() && (!keep || got.version < 11 || got.headOnly)) {
    auto read = replyOf(answer->prepared);
    if (!read) co_return End::drop;
    reply = std::move(*read);
    answer->prepared = {};
  }
  reply.version(11);
  if (!keep) {
    reply.set(http::field::connection, "close");
  } else if (got.version < 11) {
    reply.set(http::field::connection, "keep-alive");
  }
  auto rest = answer->prepared;
  auto const sentAtOnce = rest.empty() ? std::nullopt : sendNow(rest);
  bool const sent = sentAtOnce ? *sentAtOnce
                    : answer->prepared.empty() ? co_await writeReply(reply, got.headOnly)
                                               : co_await writePrepared(rest);
  // An accepted exit ends the server whether or not its reply got out,
  // and only after the reply had its chance, from a task of its own.
  if (answer->closeServer) asio::post(socket_.get_executor(), [&server = server_] { server.close(); });
  if (!sent) co_return End::drop;
  co_return keep ? End::next : End::afterReply;
}

asio::awaitable<void> Server::Connection::receive(Received& got) {
  Parser parser(limits_.maxHeaderFields);
  // Beast counts its limit afresh after the request line, so the exact
  // one, over the whole block, is kept here; Beast's only stops a single
  // parse from running on.
  parser.header_limit(static_cast<std::uint32_t>(limits_.headerBlockLimit() + 1));
  parser.body_limit(boost::none);  // a limit is set when a body is read
  // Most requests arrive whole in one read: what is here is parsed before
  // anything is awaited.
  HeadRead read;
  auto outcome = parseBuffered(parser, read) ? headOutcome(read) : co_await readHead(parser, read);
  if (outcome == Head::whole && parser.tooManyFields()) outcome = Head::tooLarge;
  switch (outcome) {
    case Head::whole: break;
    case Head::tooLarge: got.refusal = headersTooLarge; co_return;
    case Head::malformed: got.refusal = badRequest; co_return;
    case Head::gone: co_return;
  }
  auto const& head = parser.head();
  got.coded = head.coded;
  Request req;
  got.refusal = describe(parser, req);
  if (!got.refusal.empty()) co_return;
  // After an accepted exit nothing more is acted on, from any connection.
  if (!server_.acting()) co_return;

  if (req.method == "OPTIONS" && head.target == "*") {
    got.answer.emplace();
    got.answer->reply.result(http::status::ok);
    got.answer->reply.prepare_payload();
  } else {
    std::string fault;
    try {
      got.answer = co_await server_.handler_(req, [this, &parser](std::size_t limit) { return readBody(parser, limit); });
    } catch (std::exception const& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown fault";
    }
    if (!got.answer) logFault(fault);
  }
  got.version = head.version;
  got.keepAlive = parser.persists();
  got.bodyRead = parser.is_done();
  got.headOnly = head.method == http::verb::head;
  // A long head grew the buffer: only what is left in it waits with the reply.
  if (buffer_.capacity() > readSize) buffer_.shrink_to_fit();
}

bool Server::Connection::parseBuffered(Parser& parser, HeadRead& read) {
  auto const used = parser.put(buffer_.data(), read.error);
  buffer_.consume(used);
  read.bytes += used;
  return read.error != http::error::need_more || read.bytes + buffer_.size() > limits_.headerBlockLimit();
}

Server::Connection::Head Server::Connection::headOutcome(HeadRead const& read) const {
  auto const limit = limits_.headerBlockLimit();
  auto const& error = read.error;
  bool const unfinished = error == http::error::need_more || error == http::error::partial_message;
  bool const tooLong = (!error && read.bytes > limit) || (unfinished && read.bytes + buffer_.size() > limit);
  if (error == http::error::header_limit || tooLong) return Head::tooLarge;
  if (error) return isMalformed(error) ? Head::malformed : Head::gone;
  return Head::whole;
}

asio::awaitable<Server::Connection::Head> Server::Connection::readHead(Parser& parser, HeadRead& read) {
  do {
    deadline_->set(start_ + limits_.headerTimeout, Deadline::Expiry::close);
    auto [readError, n] = co_await socket_.async_read_some(buffer_.prepare(readSize), awaitable);
    bool const late = deadline_->expired();
    deadline_->clear();
    buffer_.commit(n);
    if (late) co_return Head::gone;
    if (readError) {
      // The peer ended mid-block: a block already too long still gets
      // its answer; anything else is dropped.
      read.error = readError == asio::error::eof ? http::error::partial_message : readError;
      break;
    }
  } while (!parseBuffered(parser, read));
  co_return headOutcome(read);
}

std::string_view Server::Connection::describe(Parser& parser, Request& req) const {
  auto& head = parser.head();
  auto const coding = head.coded ? codingOf(head.codings) : Coding::chunked;
  req.method = std::move(head.methodText);
  req.host = std::move(head.host);
  req.origin = std::move(head.origin);
  req.session = std::move(head.session);
  req.range = std::move(head.range);
  if ((head.version >= 11 && head.hosts == 0) || head.hosts > 1 || (head.coded && !parser.chunked()) ||
      coding == Coding::unframed || !parseRequestTarget(head.target, req)) {
    return badRequest;
  }
  if (coding == Coding::unknown) return notImplemented;
  return {};
}

void Server::Connection::logFault(std::string const& fault) const {
  error_code ec;
  auto const peer = socket_.remote_endpoint(ec);
  std::fprintf(stderr, "http: panic serving %s:%u: %s\n", peer.address().to_string().c_str(),
               static_cast<unsigned>(peer.port()), fault.c_str());
}

asio::awaitable<Body> Server::Connection::readBody(Parser& parser, std::size_t limit) {
  Body body;
  if (parser.is_done()) {
    body.bytes = parser.body();
    co_return body;
  }
  if (auto const length = parser.content_length(); length && *length > limit) {
    body.status = Body::Status::tooLarge;
    co_return body;
  }
  parser.body_limit(limit);
  // The body as sent, framing included: what the parser has taken of it
  // and what waits in the buffer. Never more is read than one byte past
  // the bound, so the buffer stays within it whatever the peer sends.
  auto const bound = limit + limits_.bodyFramingBytes;
  std::size_t taken = 0;
  error_code ec;
  // Cancel rather than close on time-out, so the refusal can still be written.
  deadline_->set(start_ + limits_.readTimeout, Deadline::Expiry::cancel);
  for (;;) {
    while (buffer_.size() > 0 && !parser.is_done()) {
      auto const used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      taken += used;
      if (ec == http::error::need_more) ec = {};
      if (ec || used == 0) break;
    }
    // What came in one read is bounded as well, done or not.
    if (!ec && taken > bound) ec = http::error::body_limit;
    if (ec || parser.is_done()) break;
    if (taken + buffer_.size() > bound) {
      ec = http::error::body_limit;
      break;
    }
    // Checked here too: a peer that keeps sending may never leave a read
    // pending for the limit to cancel.
    if (deadline_->expired()) {
      ec = asio::error::timed_out;
      break;
    }
    auto const room = std::min(readSize, bound + 1 - (taken + buffer_.size()));
    auto [readError, n] = co_await socket_.async_read_some(buffer_.prepare(room), awaitable);
    buffer_.commit(n);
    if (readError) {
      ec = readError;
      break;
    }
  }
  deadline_->clear();
  if (ec) {
    body.status = ec == http::error::body_limit ? Body::Status::tooLarge : Body::Status::failed;
    co_return body;
  }
  body.bytes = parser.body();
  co_return body;
}

asio::awaitable<Server::Connection::End> Server::Connection::writeFixed(std::string_view text) {
  deadline_->set(now() + limits_.writeTimeout, Deadline::Expiry::close);
  auto [writeError, n] = co_await asio::async_write(socket_, asio::buffer(text.data(), text.size()), awaitable);
  deadline_->clear();
  co_return writeError ? End::drop : End::afterReply;
}

std::optional<bool> Server::Connection::sendNow(std::string_view& wire) {
  error_code ec;
  wire.remove_prefix(socket_.send(asio::buffer(wire.data(), wire.size()), 0, ec));
  if (ec && ec != asio::error::would_block) return false;
  if (wire.empty()) return true;
  return std::nullopt;
}

asio::awaitable<bool> Server::Connection::writePrepared(std::string_view wire) {
  deadline_->set(now() + limits_.writeTimeout, Deadline::Expiry::close);
  std::array const whole{asio::const_buffer(wire.data(), wire.size())};
  auto const writeError = co_await sendAll(socket_, whole);
  deadline_->clear();
  co_return !writeError;
}

asio::awaitable<bool> Server::Connection::writeReply(Reply& reply, bool headOnly) {
  // Written at once as far as the socket takes it; only the rest waits.
  deadline_->set(now() + limits_.writeTimeout, Deadline::Expiry::close);
  auto& wire = wire_;
  wire.clear();
  appendHead(reply, wire);
  // The head of a reply to HEAD, its Content-Length included, and no body.
  error_code writeError;
  if (headOnly) {
    std::array const head{asio::const_buffer(wire.data(), wire.size())};
    writeError = co_await sendAll(socket_, head);
  } else {
    writeError = co_await writeBody(reply.body(), wire);
  }
  deadline_->clear();
  if (wire.capacity() > keptWire) std::string().swap(wire);
  co_return !writeError;
}

// Short pieces are copied after the head, so that a small reply is one
// buffer and one send; the others follow as buffers of their own, gathered
// many to a send. A piece that lies in the file goes by the sender, what
// came before it first.
asio::awaitable<error_code> Server::Connection::writeBody(PiecesBody::value_type& body, std::string& wire) {
  auto const& files = server_.files_;
  std::vector<asio::const_buffer> gathered;  // after wire, once a piece was not copied
  for (std::size_t i = 0; i <= body.count(); ++i) {
    bool const end = i == body.count();
    auto const piece = end ? std::string_view() : body.piece(i);
    auto const offset =
        files.offsetOf && piece.size() >= fileSendThreshold ? files.offsetOf(piece.data(), piece.size()) : -1;
    if (!end && offset < 0) {
      if (piece.empty()) continue;
      if (gathered.empty() && piece.size() <= copiedPiece) {
        wire.append(piece);
      } else {
        if (gathered.empty()) gathered.emplace_back();  // for wire, whose buffer may still move
        gathered.emplace_back(piece.data(), piece.size());
      }
      continue;
    }
    // All of it copied: the body's own texts need not be held while a slow
    // reader takes the copy.
    if (end && gathered.empty()) body.clear();
    std::array const alone{asio::const_buffer(wire.data(), wire.size())};
    if (!gathered.empty()) gathered.front() = alone.front();
    using Buffers = std::span<asio::const_buffer const>;
    auto const ec = co_await sendAll(socket_, gathered.empty() ? Buffers(alone) : Buffers(gathered));
    if (ec) co_return ec;
    wire.clear();
    gathered.clear();
    if (end) break;
    for (std::size_t done = 0; done < piece.size();) {
      auto const sent = files.send(static_cast<std::uintptr_t>(socket_.native_handle()),
                                   offset + static_cast<std::int64_t>(done), piece.size() - done);
      if (sent < 0) co_return asio::error::broken_pipe;
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_write, awaitable);
      if (waitError) co_return waitError;
    }
  }
  co_return error_code{};
}

// Closing with bytes of the peer's still unread would reset the
// connection, and a reset destroys the reply still on its way (RFC 9112,
// 9.6). So what the peer goes on sending is read and dropped until it
// closes too, for a short while at most.
asio::awaitable<void> Server::Connection::drainBeforeClose() {
  deadline_->set(now() + lingerTime, Deadline::Expiry::close);
  buffer_.clear();
  for (std::size_t total = 0; total < lingerBytes && !deadline_->expired();) {
    auto [readError, n] = co_await socket_.async_read_some(buffer_.prepare(readSize), awaitable);
    if (readError) break;
    total += n;
  }
  deadline_->clear();
}

}  // namespace revazov
