#pragma once
// Reading a request's body as its route asks: whole JSON within a limit, or a multipart upload
// streamed to a spool; piece by piece, under the I/O deadline and the minimum body rate.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "companion/http/engine.h"

namespace quor::companion::http {

enum class BodyRead { Piece, End, TooLarge, Failed, TooSlow };

// The next piece of the body into `out`, counting at most `limit` bytes over the whole body:
// the piece that passes the limit is cut at it and answered as TooLarge. Each read has the
// I/O deadline, and after the grace period also the deadline by which the body's average rate
// would fall below the minimum (a deadline closes the socket).
awaitable<BodyRead> next_piece(Exchange& x, std::size_t limit, std::string_view& out);

// Reads a JSON body into req.json and req.body, or answers with the refusal.
awaitable<EarlyAnswer> read_json(Exchange& x, Request& req, std::size_t limit);

// Reads the upload's file part to a spool and stores it through its route's rules.
awaitable<Response> read_upload(Exchange& x, Request& req, const UploadRules& rules);

}  // namespace quor::companion::http
