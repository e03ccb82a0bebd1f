// The one handler behind the host's HTTP server: checks every request,
// serves the page, answers the heartbeat and admits actions.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <string>

#include "app/injector.h"
#include "http/handler.h"
#include "app/tree.h"

namespace revazov {

struct Gate {
  std::string listenerAddress;  // "127.0.0.1:" and the port: the only Host accepted
  std::string originUrl;        // "http://" and the listener address: the only Origin accepted
  std::string sessionToken;
  Tree tree;
  Injector* injector = nullptr;
  // Where actions that may press a key run, so that talking to the desktop
  // never holds up the connections that share a thread. Unset: inline.
  boost::asio::any_io_executor injections;
};

inline constexpr std::size_t bodyLimit = 12;

// Produces exactly one reply; asks for the body only for an authorised
// control request. Logs nothing and changes no state but the injector's.
boost::asio::awaitable<Answer> requestGate(Gate const& gate, Request const& req, BodyReader readBody);

}  // namespace revazov
