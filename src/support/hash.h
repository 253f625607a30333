#pragma once
// Digests and random tokens (OpenSSL), written as lower-case hexadecimal.
#include <cstddef>
#include <string>
#include <string_view>

namespace quor::hash {

// Lower-case hexadecimal SHA-256 of data.
std::string sha256_hex(std::string_view data);

// `bytes` bytes from the system's secure random source, as 2 * bytes lower-case hexadecimal
// characters. Throws when the source fails.
std::string random_hex(std::size_t bytes);

}  // namespace quor::hash
