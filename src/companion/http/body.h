#pragma once
// Request-body readers of the companion server: the strict JSON reader and a streaming
// multipart/form-data parser. The server enforces the byte limits while it reads; these only
// judge what they are given.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "companion/http/types.h"

namespace quor::companion::http {

inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

// The refusal texts of the body readers.
inline constexpr std::string_view kJsonContentTypeText = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLargeText = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kBoundaryText = "Invalid `boundary` for `multipart/form-data` request";

// "application/json" or "application/<anything>+json", parameters allowed.
bool is_json_content_type(const std::string* content_type);

// Parses a whole body as one JSON value into `out`. Refuses a byte-order mark, invalid UTF-8, trailing bytes,
// nesting deeper than 128 and duplicate object keys: 400 "Failed to parse the request body as
// JSON: ..." for syntax, 422 "Failed to deserialize the JSON body into the target type: ..."
// for a duplicate key.
EarlyAnswer parse_json_body(std::string_view body, nlohmann::json& out);

// A JSON integer (no fraction, no exponent) in 0..4294967295.
std::optional<std::uint32_t> json_u32(const nlohmann::json& v);

// The 422 refusal for a body whose value does not fit the route's record.
Response unprocessable(std::string_view reason);

// The boundary of a "multipart/form-data; boundary=..." content type; nullopt when the type is
// another one or the boundary is missing or unusable.
std::optional<std::string> multipart_boundary(const std::string* content_type);

// Streaming multipart/form-data parser: feed the body in pieces as it arrives. Callbacks may
// answer false to stop; the parser then ignores further input.
class MultipartParser {
public:
    struct PartInfo {
        std::string name;                     // empty when the part has no name
        std::optional<std::string> filename;  // raw bytes of the file name, when given
    };
    struct Callbacks {
        std::function<bool(const PartInfo&)> on_part;
        std::function<bool(std::string_view)> on_data;
        std::function<bool()> on_part_end;
    };

    MultipartParser(std::string boundary, Callbacks cb);

    void feed(std::string_view bytes);
    // The body has ended; a form that did not end with its closing delimiter is an error.
    void finish();

    bool failed() const { return state_ == State::Failed; }
    bool done() const { return state_ == State::Done; }

private:
    enum class State { Preamble, AfterBoundary, Headers, Body, Done, Failed };
    void run();
    bool parse_headers(std::string_view block, PartInfo& out);

    std::string dash_boundary_;  // "--" + boundary
    std::string delimiter_;      // "\r\n--" + boundary
    Callbacks cb_;
    State state_ = State::Preamble;
    bool stopped_ = false;
    bool at_start_ = true;
    std::string buf_;
};

}  // namespace quor::companion::http
