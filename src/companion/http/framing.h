#pragma once
// How a request head becomes a Request, and which heads leave the body's length in doubt.
// Pure functions on text, so they can be tested and fuzzed without a socket.
#include <string>
#include <string_view>

#include "companion/http/types.h"

namespace quor::companion::http {

// Sets target, path and query. An absolute-form target ("http://host:port/path?q") is routed
// by its path, and its authority replaces the Host header, as HTTP/1.1 asks of a server.
void set_target(Request& req, std::string target);

// HTTP/2 names the host in ":authority": the Host rule applies to it whenever it is given, and a
// request that also carries a Host header naming another host is malformed (400), so the two
// can't be played against each other.
EarlyAnswer take_authority(Request& req, std::string_view authority);

// A head whose body length can't be known for certain is refused with 400, and the connection
// ends: a Transfer-Encoding other than exactly "chunked" (so "gzip", "chunked, gzip",
// "identity", two such headers), Transfer-Encoding together with Content-Length, and
// Transfer-Encoding on HTTP/1.0. Otherwise the next request would be read from the wrong place.
EarlyAnswer framing_refusal(const Request& req, unsigned version);

// The answer to a head the parser refused, or to one framing_refusal refuses.
Response bad_request();

}  // namespace quor::companion::http
