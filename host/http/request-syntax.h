// What a request's head says, read without any state of the connection:
// the request target and how the Transfer-Encoding fields frame the body.
// Pure, so each rule is tested apart from any socket.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace revazov {

// Resolves the percent-escapes of in into out. False when an escape is not
// "%" and two hex digits.
bool unescapePercent(std::string_view in, std::string& out);

// Splits a request target into path (escapes resolved) and raw query. An
// absolute-form target ("http://host/path") also names the host, which then
// stands for the Host header. False when the target is malformed.
bool parseRequestTarget(std::string_view target, Request& out);

// How the Transfer-Encoding fields, taken together, frame the body. Only
// chunked alone is understood: another coding before it would leave the
// body undecoded (RFC 9112, 6.1), and without chunked last the body has no
// known end (6.3). Beast frames a body as chunked on a looser reading
// ("chunked)" passes): only both agreeing make a body's end known.
enum class Coding {
  chunked,   // chunked alone
  unknown,   // chunked last, after a coding not understood: 501
  unframed,  // no known end: 400
};

// codings: every Transfer-Encoding value, joined by commas. A coding that
// is not a plain token (one with parameters too) is not read, so the body's
// end is then not known, in whichever field it stood: Beast's own reading
// of a field stops there.
Coding codingOf(std::string_view codings);

}  // namespace revazov
