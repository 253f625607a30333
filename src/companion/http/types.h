#pragma once
// The companion server's own view of a request and a response. Kept free of Beast and Asio so
// that routes and their tests compile quickly; server.cpp translates at the socket.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor::companion::http {

// Header names are kept lower-cased; values as received, in arrival order.
class Headers {
public:
    void add(std::string name, std::string value);
    void set(std::string name, std::string value);  // replaces every earlier value
    const std::string* first(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
    std::string method;                // as received, e.g. "GET"
    std::string target;                // raw request target
    std::string path;                  // target without its query ("/" when empty)
    std::optional<std::string> query;  // raw text after the first '?', when there is one
    Headers headers;
    std::string peer_ip;  // textual IP of the connection's peer, without port
    std::string body;     // only for routes that read a JSON body
    nlohmann::json json;  // the parsed JSON body of such routes
};

// A body produced over time (MJPEG, server-sent events). `next` runs on a thread of its own
// and may block; it answers the next piece to send, or nullopt to end the response.
// `cancel` is called once when the client has gone, so a waiting producer can stop.
struct StreamBody {
    virtual ~StreamBody() = default;
    virtual std::optional<std::string> next() = 0;
    virtual void cancel() {}
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::shared_ptr<StreamBody> stream;  // when set, `body` is ignored and the body is streamed
    bool close = false;                  // end the connection after this response

    static Response json(unsigned status, const nlohmann::json& value);
    static Response error(unsigned status, std::string_view message);  // {"error": message}
    static Response text(unsigned status, std::string text);
    static Response empty(unsigned status);
};

// Compact JSON that never throws on bad bytes in strings.
std::string dump_json(const nlohmann::json& value);

}  // namespace quor::companion::http
