#pragma once
// The companion server's own view of a request and a response. Kept free of Beast and Asio so
// that routes and their tests compile quickly; the connection engine translates at the socket.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor::companion::http {

class PeerTable;  // peer.h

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
    std::string peer;     // the device it counts for in the server's shares (peer.h)
    // The server's peers, whose count of those that ask divides the shares; null on a request
    // made by hand.
    std::shared_ptr<PeerTable> peers;
    std::string body;     // only for routes that read a JSON body
    nlohmann::json json;  // the parsed JSON body of such routes
    // Fires when the client gives the request up (it reset the stream or hung up), from the
    // connection's thread: a handler may end the work it started for the request.
    std::stop_token cancel;
    // Marks the request, while the returned hold lives, as waiting on work another request holds
    // (a shared run it joined): its connection then waits on nothing the server owes it and may
    // make room for a newcomer. Set by the engine; null on a request made by hand.
    std::function<std::shared_ptr<void>()> wait_on_others;
};

// One piece of a streamed body, sent as `head`, then `shared`, then `tail`; any may be empty.
// `shared` goes out without a copy, so one JPEG frame can be shared by every viewer.
struct Piece {
    std::string head;
    std::shared_ptr<const std::string> shared;
    std::string tail;
};

// A body produced over time (MJPEG, server-sent events), pulled one piece at a time.
//
// The connection calls `pull(deliver)` when it is ready for the next piece: first right after
// the response head, then each time the previous piece has been written. So a slow client
// holds back at most one piece, and the producer (not a queue in the server) decides what a
// slow client skips. The producer calls `deliver` exactly once per pull, from any thread or
// inline inside `pull`, with the piece, or with nullopt to end the body. Neither `pull` nor
// `deliver` may block: a producer waiting for its source registers a callback (for a
// broadcast channel, Receiver::notify_when_ready) and delivers from it.
//
// `cancel` is called once, on the connection's strand, when the client has gone or a write
// failed; a delivery after it is ignored. A stream that waits has no deadline: the connection
// watches its socket, so a viewer that hangs up is noticed at once, and one that vanished is
// noticed by TCP keepalive. No thread is held by a waiting stream.
struct StreamBody {
    using Deliver = std::function<void(std::optional<Piece>)>;
    virtual ~StreamBody() = default;
    virtual void pull(Deliver deliver) = 0;
    virtual void cancel() {}
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // When set, `body` is ignored and this goes out without a copy: one listing can be shared
    // by every answer that asked for it while it was made.
    std::shared_ptr<const std::string> shared_body;
    std::shared_ptr<StreamBody> stream;  // when set, both bodies are ignored and the body is streamed
    bool close = false;                  // end the connection after this response

    std::string_view content() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }

    static Response json(unsigned status, const nlohmann::json& value);
    static Response error(unsigned status, std::string_view message);  // {"error": message}
    static Response text(unsigned status, std::string text);
    static Response empty(unsigned status);
};

// The answer to a request for which the server has no room to queue the work: 503.
Response server_busy();

// A layer, body reader or check either answers the request itself (the early answer) or lets
// it go on (nullopt). This is the one way anything on a request's road answers early.
using EarlyAnswer = std::optional<Response>;

// Compact JSON that never throws on bad bytes in strings.
std::string dump_json(const nlohmann::json& value);

}  // namespace quor::companion::http
