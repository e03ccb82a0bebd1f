#include "app/gate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/files.h"
#include "app/token.h"
#include "http/wire.h"

namespace revazov {
namespace http = boost::beast::http;
namespace {

// Inserted, not set: the reply has no fields yet, so there is nothing to
// look up and replace. The policy allows this origin alone, and beside it
// only URLs a page makes itself from bytes it already holds (data: images,
// blob: media and workers, as the detector's runtime may create them):
// neither reaches any other origin.
void setProtectiveHeaders(Reply& reply) {
  reply.insert(http::field::cache_control, "no-store");
  reply.insert("Referrer-Policy", "no-referrer");
  reply.insert("X-Frame-Options", "DENY");
  reply.insert("Permissions-Policy", "camera=(self), microphone=()");
  reply.insert("Content-Security-Policy",
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self'; media-src 'self' blob:; worker-src 'self' blob:; frame-ancestors 'none'; "
            "base-uri 'none'");
}

void noContent(Reply& reply) {
  reply.result(http::status::no_content);
  reply.body().clear();
}

// Every reply past the Host check carries the protective headers.
Reply guarded() {
  Reply reply;
  setProtectiveHeaders(reply);
  return reply;
}

Answer refuse(Reply reply, http::status status, std::string_view message) {
  errorReply(reply, status, message);
  return {std::move(reply), false, {}};
}

Answer refuse(http::status status, std::string_view message) { return refuse(guarded(), status, message); }

Answer done() {
  auto reply = guarded();
  noContent(reply);
  return {std::move(reply), false, {}};
}

// The replies asked for most, the heartbeat's and the refusal during the
// cooldown, are the same bytes each time: put on the wire once.
Answer prepared(std::string const& wire) {
  Answer answer;
  answer.prepared = wire;
  return answer;
}

// Never freed: a server thread may still be writing one while the
// process's static objects are destroyed at exit.
std::string const& aliveWire() {
  static std::string const& wire = *new std::string(wireOf(done().reply));
  return wire;
}

std::string const& coolingDownWire() {
  static std::string const& wire = *new std::string(wireOf(refuse(http::status::too_many_requests, "cooldown").reply));
  return wire;
}

}  // namespace

boost::asio::awaitable<Answer> requestGate(Gate const& gate, Request const& req, BodyReader readBody) {
  if (req.host != gate.listenerAddress) {
    co_return refuse(Reply(), http::status::not_found, "404 page not found");
  }

  if (req.method == "GET") {
    if (req.path == "/alive") co_return prepared(aliveWire());
    auto reply = guarded();
    if (req.path != "/" && req.path.ends_with('/')) {
      errorReply(reply, http::status::not_found, "404 page not found");
    } else {
      serveFile(gate.tree, req, reply);
    }
    co_return Answer{std::move(reply), false, {}};
  }

  if (req.method != "POST" || req.path != "/control" || req.origin != gate.originUrl ||
      !tokenMatches(req.session, gate.sessionToken)) {
    co_return refuse(http::status::forbidden, "denied");
  }

  auto const body = co_await readBody(bodyLimit);
  if (body.status != Body::Status::read) {
    // Past the limit the rest of the body is still on the wire: end the
    // connection rather than read it.
    auto reply = guarded();
    if (body.status == Body::Status::tooLarge) reply.keep_alive(false);
    co_return refuse(std::move(reply), http::status::payload_too_large, "size");
  }

  if (body.bytes == "exit") {
    // Marked before the 204 can go out: a control request still in flight
    // on another connection presses nothing once this reply may be seen.
    gate.injector->markExited();
    auto answer = done();
    answer.closeServer = true;
    co_return answer;
  }

  auto outcome = gate.injector->refusalAtOnce(body.bytes);
  if (!outcome && gate.injections) {
    outcome = co_await boost::asio::co_spawn(
        gate.injections,
        [&]() -> boost::asio::awaitable<Outcome> { co_return gate.injector->performAction(body.bytes); },
        boost::asio::use_awaitable);
  } else if (!outcome) {
    outcome = gate.injector->performAction(body.bytes);
  }
  switch (*outcome) {
    case Outcome::noSuchAction:
      co_return refuse(http::status::bad_request, "action");
    case Outcome::coolingDown:
      co_return prepared(coolingDownWire());
    case Outcome::notInFront:
      co_return refuse(http::status::conflict, "PowerPoint slideshow must be foreground");
    case Outcome::exited: {
      // The host is ending: the connection goes with this reply.
      auto reply = guarded();
      reply.keep_alive(false);
      co_return refuse(std::move(reply), http::status::service_unavailable, "exiting");
    }
    case Outcome::done:
      break;
  }
  co_return done();
}

}  // namespace revazov
