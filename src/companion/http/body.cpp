/*
 * Reads request bodies: JSON as a whole and multipart forms piece by piece. parse_json_body feeds
 * a SAX builder that stops at a repeated key or at too deep nesting, and turns a failure into a
 * ready answer. For forms, multipart_boundary takes the boundary from the content type, and
 * MultipartParser then accepts bytes in chunks of any size through feed, reporting parts and their
 * data through callbacks. finish must follow the last chunk, since only it can tell a form that
 * broke off from one still arriving.
 */
#include "companion/http/body.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "support/text.h"

namespace quor::companion::http {

namespace {

using nlohmann::json;

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Builds the value itself so that it can refuse a key seen twice in one object, which the
// library's own builder would silently overwrite.
class StrictBuilder : public nlohmann::json_sax<json> {
public:
    json root;
    std::string error;      // syntax error text
    std::string duplicate;  // the repeated key
    bool too_deep = false;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    // JSON text has no binary values; only the library's binary formats produce them.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    // The name waits in key_ until its value arrives. Keys of a nested object may overwrite it,
    // because place has used it by the time that object is open. Returning false ends the parse,
    // so {"a":1,"a":2} stops at the second "a".
    bool key(string_t& k) override {
        json& obj = *stack_.back();
        if (obj.contains(k)) {
            duplicate = k;
            return false;
        }
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // Drops the library's own prefix, such as "[json.exception.parse_error.101] ", and keeps
        // the text after it.
        if (auto p = error.find("] "); error.rfind("[json.exception", 0) == 0 && p != std::string::npos)
            error.erase(0, p + 2);
        return false;
    }

private:
    // The open containers, outermost first, as pointers into root. They stay valid because a
    // container gains children only while it is on top: when an array grows and moves its
    // elements, the pointers to those elements have already been popped.
    std::vector<json*> stack_;
    std::string key_;

    // Puts the value where the parse stands: as the root, at the end of the open array, or under
    // key_ in the open object. The returned address is what open pushes.
    json* place(json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(json&& v) {
        // 128 containers may be open at once; the 129th nested "[" or "{" ends the parse.
        if (stack_.size() >= 128) {
            too_deep = true;
            return false;
        }
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

// The reader's message quotes the token it stopped in, which may be most of the body: "...; last
// read: '<token>'" (with "; expected ..." after it for some errors) or "number overflow parsing
// '<token>'". What follows the quote's opening is clipped.
std::string clip_token(std::string_view message) {
    for (std::string_view mark : {"; last read: '", "number overflow parsing '"}) {
        const std::size_t at = message.find(mark);
        if (at == std::string_view::npos) continue;
        const std::size_t begin = at + mark.size();
        // The fixed words before the quote are kept whole, so a long token can't push the reason
        // for the error out of the message.
        return std::string(message.substr(0, begin)) + text::clip(message.substr(begin));
    }
    return text::clip(message);
}

}  // namespace

bool is_json_content_type(const std::string* content_type) {
    if (!content_type) return false;
    // Without a ";" find gives npos, and substr then takes the whole value. "Application/JSON;
    // charset=utf-8" becomes "application/json".
    std::string ct = text::ascii_lower(trim_ows(std::string_view(*content_type).substr(0, content_type->find(';'))));
    if (ct.rfind("application/", 0) != 0) return false;
    std::string_view sub = std::string_view(ct).substr(12);
    // Accepts suffix types such as "application/problem+json"; the size test refuses a bare
    // "+json" with nothing before it.
    return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

// Returns nothing on success, with the value in out; otherwise returns the answer to send and
// leaves out unchanged.
EarlyAnswer parse_json_body(std::string_view body, json& out) {
    // The JSON library would skip a byte-order mark; JSON over HTTP has none.
    if (body.starts_with("\xEF\xBB\xBF"))
        return Response::text(400, "Failed to parse the request body as JSON: a byte-order mark is not JSON");
    StrictBuilder b;
    bool ok = false;
    try {
        // The last argument makes the parse strict: anything but whitespace after the value is an
        // error.
        ok = json::sax_parse(body.begin(), body.end(), &b, json::input_format_t::json, true);
    } catch (const std::exception& e) {
        b.error = e.what();
    }
    if (ok) {
        out = std::move(b.root);
        return std::nullopt;
    }
    if (!b.duplicate.empty()) return unprocessable("duplicate field `" + text::clip(b.duplicate) + "`");
    if (b.too_deep) return Response::text(400, "Failed to parse the request body as JSON: recursion limit exceeded");
    return Response::text(400, "Failed to parse the request body as JSON: " + clip_token(b.error));
}

std::optional<std::uint32_t> json_u32(const json& v) {
    // Unsigned is tested first because is_number_integer is true for it as well. 4294967295 passes
    // and 4294967296 does not; a number written as 1.0 is a float and is refused too.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    } else if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0 && n <= std::int64_t(std::numeric_limits<std::uint32_t>::max()))
            return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

Response unprocessable(std::string_view reason) {
    return Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}

std::optional<std::string> multipart_boundary(const std::string* content_type) {
    if (!content_type) return std::nullopt;
    std::string_view ct = *content_type;
    size_t semi = ct.find(';');
    if (text::ascii_lower(trim_ows(ct.substr(0, semi))) != "multipart/form-data" || semi == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = ct.substr(semi + 1);
    while (!rest.empty()) {
        size_t next = rest.find(';');
        std::string_view param = trim_ows(rest.substr(0, next));
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        size_t eq = param.find('=');
        // The first parameter named boundary decides, whatever follows it; others, such as
        // charset, are passed over.
        if (eq == std::string_view::npos || text::ascii_lower(trim_ows(param.substr(0, eq))) != "boundary") continue;
        std::string_view value = trim_ows(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // 70 characters is the longest boundary that the multipart standard allows.
        if (value.empty() || value.size() > 70) return std::nullopt;
        for (char c : value)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

// Two forms of the same mark: the one without a line break can match only at the very start of the
// body. Elsewhere the CRLF before the dashes belongs to the delimiter and not to the data.
MultipartParser::MultipartParser(std::string boundary, Callbacks cb)
    : dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary), cb_(std::move(cb)) {}

void MultipartParser::feed(std::string_view bytes) {
    if (stopped_ || state_ == State::Done || state_ == State::Failed) return;
    buf_.append(bytes);
    run();
}

// Input that ends before the closing delimiter has failed. A parser that a callback stopped, or
// that is done, keeps its state.
void MultipartParser::finish() {
    if (stopped_ || state_ == State::Done || state_ == State::Failed) return;
    state_ = State::Failed;
}

// Each state consumes its bytes from the front of buf_. Leaving the switch with break goes on in
// the new state with what is buffered, while return waits for the next feed, so where the chunks
// were split does not matter to a state that needs more bytes.
void MultipartParser::run() {
    constexpr size_t kMaxHeaderBlock = 16 * 1024;
    while (!stopped_) {
        switch (state_) {
            case State::Preamble: {
                // The first delimiter may open the body directly or follow a preamble line.
                if (at_start_) {
                    // Too short to decide but matching so far: with "--abc" expected and "--a"
                    // received, wait for more. A mismatch falls through to the search for a
                    // preamble.
                    if (buf_.size() < dash_boundary_.size() && dash_boundary_.compare(0, buf_.size(), buf_) == 0)
                        return;
                    at_start_ = false;
                    if (buf_.compare(0, dash_boundary_.size(), dash_boundary_) == 0) {
                        buf_.erase(0, dash_boundary_.size());
                        state_ = State::AfterBoundary;
                        break;
                    }
                }
                size_t pos = buf_.find(delimiter_);
                if (pos == std::string::npos) {
                    if (buf_.size() > kMaxHeaderBlock) state_ = State::Failed;
                    else if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - delimiter_.size() + 1);
                    return;
                }
                buf_.erase(0, pos + delimiter_.size());
                state_ = State::AfterBoundary;
                break;
            }
            case State::AfterBoundary: {
                // Two bytes are needed to tell the closing "--" from the line end that leads to
                // another part.
                if (buf_.size() < 2) return;
                if (buf_.compare(0, 2, "--") == 0) {
                    state_ = State::Done;
                    // Whatever follows the closing delimiter is dropped, and feed ignores later
                    // bytes.
                    buf_.clear();
                    return;
                }
                size_t i = 0;
                while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
                // Padding may follow the boundary, but the two bytes of the line end must be there
                // before they can be compared. The cap of 256 keeps endless padding from filling
                // the buffer.
                if (i + 2 > buf_.size()) {
                    if (i > 256) state_ = State::Failed;
                    return;
                }
                if (buf_.compare(i, 2, "\r\n") != 0) {
                    state_ = State::Failed;
                    return;
                }
                buf_.erase(0, i + 2);
                state_ = State::Headers;
                break;
            }
            case State::Headers: {
                size_t end = buf_.find("\r\n\r\n");
                size_t skip = 4;
                // Must override the search above: when the blank line comes at once, the first
                // "\r\n\r\n" found may lie in the part's data, which would then be read as
                // headers.
                if (buf_.compare(0, 2, "\r\n") == 0) end = 0, skip = 2;  // a part without headers
                if (end == std::string::npos) {
                    if (buf_.size() > kMaxHeaderBlock) state_ = State::Failed;
                    return;
                }
                if (end > kMaxHeaderBlock) {
                    state_ = State::Failed;
                    return;
                }
                PartInfo info;
                // The view points into buf_, so the headers have to be parsed before the erase
                // below.
                if (!parse_headers(std::string_view(buf_).substr(0, end), info)) {
                    state_ = State::Failed;
                    return;
                }
                buf_.erase(0, end + skip);
                state_ = State::Body;
                // A callback that returns false ends the parse for good through stopped_, without
                // making it a failure.
                if (cb_.on_part && !cb_.on_part(info)) stopped_ = true;
                break;
            }
            case State::Body: {
                size_t pos = buf_.find(delimiter_);
                if (pos == std::string::npos) {
                    // Keep a tail that could be the start of the delimiter.
                    if (buf_.size() >= delimiter_.size()) {
                        // With a delimiter of 10 bytes and 100 buffered without a match, 91 are
                        // passed on and 9 kept, since a delimiter may have begun in those 9. The
                        // view given to on_data is valid only during the call, as the erase
                        // follows.
                        size_t emit = buf_.size() - (delimiter_.size() - 1);
                        bool go = !cb_.on_data || cb_.on_data(std::string_view(buf_).substr(0, emit));
                        buf_.erase(0, emit);
                        if (!go) stopped_ = true;
                    }
                    return;
                }
                // An empty remainder is not reported, so a part without data gets on_part and
                // on_part_end but no on_data.
                bool go = pos == 0 || !cb_.on_data || cb_.on_data(std::string_view(buf_).substr(0, pos));
                buf_.erase(0, pos + delimiter_.size());
                state_ = State::AfterBoundary;
                if (!go) {
                    stopped_ = true;
                    // When on_data refuses the last piece, the part's end is not reported.
                    return;
                }
                if (cb_.on_part_end && !cb_.on_part_end()) stopped_ = true;
                break;
            }
            case State::Done:
            case State::Failed:
                return;
        }
    }
}

namespace {

// Reads one parameter value of Content-Disposition: a token or a quoted string.
std::optional<std::string> param_value(std::string_view& s) {
    std::string out;
    if (!s.empty() && s.front() == '"') {
        size_t i = 1;
        for (; i < s.size(); ++i) {
            char c = s[i];
            // A backslash makes the next character literal, so "a\"b" in quotes yields a"b and the
            // inner quote does not end the value.
            if (c == '\\' && i + 1 < s.size()) {
                out.push_back(s[++i]);
            } else if (c == '"') {
                break;
            } else {
                out.push_back(c);
            }
        }
        // The closing quote is missing; the caller then rejects the header block.
        if (i >= s.size()) return std::nullopt;
        s.remove_prefix(i + 1);
        return out;
    }
    // An unquoted value runs up to the next ";", which is left in s for the caller to skip.
    size_t end = s.find(';');
    out = std::string(trim_ows(s.substr(0, end)));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    return out;
}

}  // namespace

// Collects the name and filename from Content-Disposition. False makes the whole form fail, not
// just this part. Other headers are ignored, yet a line without a colon or with an empty name is
// still refused.
bool MultipartParser::parse_headers(std::string_view block, PartInfo& out) {
    while (!block.empty()) {
        size_t eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        if (text::ascii_lower(line.substr(0, colon)) != "content-disposition") continue;
        std::string_view v = trim_ows(line.substr(colon + 1));
        size_t semi = v.find(';');
        if (text::ascii_lower(trim_ows(v.substr(0, semi))) != "form-data") return false;
        v = semi == std::string_view::npos ? std::string_view{} : v.substr(semi + 1);
        while (!v.empty()) {
            v = trim_ows(v);
            if (!v.empty() && v.front() == ';') {
                v.remove_prefix(1);
                continue;
            }
            size_t eq = v.find('=');
            // Trailing text without "=" is ignored instead of failing the part.
            if (eq == std::string_view::npos) break;
            std::string key = text::ascii_lower(trim_ows(v.substr(0, eq)));
            v.remove_prefix(eq + 1);
            v = trim_ows(v);
            auto value = param_value(v);
            if (!value) return false;
            // Of repeated parameters the last one wins. Unknown keys are read and dropped, so that
            // the loop moves past their values.
            if (key == "name") out.name = *value;
            else if (key == "filename") out.filename = *value;
        }
    }
    return true;
}

}  // namespace quor::companion::http
