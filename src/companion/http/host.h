#pragma once
// The Host rule: which host a request names, what may stand as a host, and which hosts are this
// machine. Pure functions on text, below both the framing of a request head (a head whose host
// is in doubt is refused) and the access layers (a page on some other name is refused), so that
// DNS-rebinding pages stay away from the open token route.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/http/types.h"

namespace quor::companion::http {

// 1 to 5 decimal digits naming 1..65535.
bool is_port(std::string_view s);

// A Host value as HTTP has it: a host name or address, with an optional port (1..65535).
bool is_host_value(std::string_view value);

// The authority of an absolute-form target ("http://host:port/path" gives "host:port"); nullopt
// for any other form.
std::optional<std::string_view> absolute_authority(std::string_view target);

// The host a request names: an absolute-form target's authority, which HTTP/1.1 puts before the
// Host header, else the first Host header; nullopt when it names none.
std::optional<std::string_view> named_host(const Request& req);

// The host the request names (see named_host) is an IP literal, localhost or one of
// `own_names` (compared without case); a request that names none is accepted. Any other DNS
// name, and anything that is not a Host value, is refused.
bool is_allowed_host(const Request& req, const std::vector<std::string>& own_names);

// This machine's names: the host name, its first label, and both with ".local".
std::vector<std::string> machine_names();

}  // namespace quor::companion::http
