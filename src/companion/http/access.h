#pragma once
// Who may talk to the companion server: the origin rule of the CORS layer and the access-token
// test. The Host rule that keeps DNS-rebinding pages away from the open token route is host.h's.
#include <optional>
#include <string>
#include <string_view>

#include "companion/http/types.h"

namespace quor::companion::http {

// The desktop page's own origin.
inline constexpr std::string_view kDesktopOrigin = "quor://localhost";

// Accepts "http://localhost:<port>", "http://127.0.0.1:<port>", "http://<IPv4 in 10/8,
// 172.16/12 or 192.168/16>[:<port>]" and the desktop page's origin; nothing else.
bool is_allowed_origin(std::string_view origin);

// True when the request offers exactly `expected`: from the first Authorization header
// ("Bearer " prefixes stripped) when it is printable, else from the first "token=" piece of
// the raw query. Compared in constant time.
bool check_token(const Request& req, std::string_view expected);

// The token a route that checks it itself is offered: from the first Authorization header as
// above, which decides even when wrong; else the query's "token", form-decoded, the last of
// repeated keys.
std::optional<std::string> stream_token(const Request& req);

// `offered` is exactly `expected`, compared in constant time.
bool same_token(std::string_view offered, std::string_view expected);

// Every byte is TAB or 0x20..0x7E.
bool is_visible_ascii(std::string_view s);

}  // namespace quor::companion::http
