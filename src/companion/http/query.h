#pragma once
// The query string of a request target, decoded as a form (application/x-www-form-urlencoded).
#include <map>
#include <string>
#include <string_view>

namespace quor::companion::http {

// '+' is a space and %XX a byte; a broken escape stays as it is. Bytes that are not UTF-8 are
// replaced, so the result can go into JSON and logs.
std::string form_decode(std::string_view s);

// The query as a map: pieces split at '&' and the first '=', both sides form-decoded, empty
// pieces skipped; the last of repeated keys wins.
std::map<std::string, std::string> query_map(std::string_view query);

}  // namespace quor::companion::http
