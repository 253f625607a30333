#pragma once
// The page's one way to the product's web service.
#include <map>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quor::commands {

using TextMap = std::map<std::string, std::string>;

// The web service's origin, fixed when the program is built (empty when the build set none).
std::string_view web_service_base_url();

// POSTs `body` as a JSON object to the web service's `path` and answers with the response
// body as text, or an error text.
Result<std::string> api_proxy(const std::string& path, const TextMap& body, const std::string& token);
// The same against any origin (tests reach a local service this way).
Result<std::string> api_proxy(std::string_view base_url, const std::string& path, const TextMap& body,
                              const std::string& token);

// A response body as text: in the character set its content type declares, else UTF-8; bytes
// that don't decode become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace quor::commands
