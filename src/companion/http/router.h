#pragma once
// The companion server's route table: exact, case-sensitive paths; per route the access rule,
// how its body is read and where its handler runs. The server applies the layers around it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/http/body.h"
#include "companion/http/types.h"

namespace quor::companion::http {

enum class Access {
    Open,       // no token needed
    Protected,  // the token is checked before the route (and before 405 on its path)
    Upload,     // as Protected, with the upload body limit
    Stream,     // the handler checks the token itself
};

enum class Exec {
    Inline,    // quick and non-blocking: runs on the event loop
    Blocking,  // may wait (child processes, locks, files): runs on a thread of its own
};

enum class BodyKind {
    None,       // the body is not read; a request that carries one ends its connection
    Json,       // read whole (default limit), then the strict JSON reader; Request::json is set
    Multipart,  // the upload: streamed through MultipartParser, see UploadRules
};

// How the server reads a multipart upload for its route: it looks for the first part named
// `field`, lets `check_part` refuse it before any content is read, gathers its content
// within `limit` bytes of the whole body and hands it to `store` (which may block).
struct UploadRules {
    std::string field = "file";
    std::size_t limit = 10'485'760;
    std::function<Response()> missing;     // no such part (or the form broke before it)
    std::function<Response()> too_large;   // the body passed `limit` while the content was read
    std::function<Response()> read_error;  // the form broke while the content was read
    std::function<std::optional<Response>(const MultipartParser::PartInfo&)> check_part;
    std::function<Response(const Request&, const MultipartParser::PartInfo&, std::string content)> store;
};

using Handler = std::function<Response(Request&)>;

struct Route {
    Route() = default;
    Route(std::string m, std::string p, Access a, Exec e, BodyKind b, Handler h = {})
        : method(std::move(m)), path(std::move(p)), access(a), exec(e), body(b), handler(std::move(h)) {}

    std::string method;
    std::string path;
    Access access = Access::Protected;
    Exec exec = Exec::Inline;
    BodyKind body = BodyKind::None;
    Handler handler;                      // unused for Multipart
    std::shared_ptr<UploadRules> upload;  // for Multipart
    std::size_t body_limit = kDefaultBodyLimit;
};

class Router {
public:
    void add(Route r);

    struct Match {
        const Route* route = nullptr;  // set when method and path match (HEAD matches GET)
        bool path_known = false;
        Access path_access = Access::Open;  // the path's access rule, for 405 answers
        std::string allow;                  // the path's methods, for 405 answers
    };
    Match match(std::string_view method, std::string_view path) const;

private:
    std::vector<Route> routes_;
};

}  // namespace quor::companion::http
