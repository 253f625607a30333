#pragma once
// The companion server's route table: exact, case-sensitive paths; per route the access rule,
// how its body is read and where its handler runs. The server applies the layers around it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/http/body.h"
#include "companion/http/spool.h"
#include "companion/http/types.h"

namespace quor::companion::http {

enum class Access {
    Open,       // no token needed
    Protected,  // the token is checked before the route (and before 405 on its path)
    Upload,     // as Protected, with the upload body limit
    Stream,     // the handler checks the token itself
};

enum class Exec {
    Inline,    // quick and non-blocking (no file system, no lock): runs on the event loop
    Blocking,  // may wait (files, a short child process): runs on the server's WorkPool
    Async,     // answers later through its Reply, from any thread; must not block
};

enum class BodyKind {
    None,       // the body is not read; a request that carries one ends its connection
    Json,       // read whole (default limit), then the strict JSON reader; Request::json is set
    Multipart,  // the upload: streamed through MultipartParser, see UploadRules
};

// How the server reads a multipart upload for its route: it looks for the first part named
// `field`, lets `check_part` refuse it before any content is read, gathers its content within
// `limit` bytes of the whole body into a Spool near `spool_dir()` and hands that to `store`
// (on the WorkPool). Parts after the first `field` part are never read: the answer comes once
// that part's closing delimiter has arrived.
struct UploadRules {
    std::string field = "file";
    std::size_t limit = 10'485'760;
    std::function<Response()> missing;               // no such part (or the form broke before it)
    std::function<Response()> too_large;             // the body passed `limit` while the content was read
    std::function<Response()> read_error;            // the form broke while the content was read
    std::function<Response(int error)> spool_error;  // the content could not be written aside
    std::function<EarlyAnswer(const MultipartParser::PartInfo&)> check_part;
    std::function<std::filesystem::path()> spool_dir;
    std::function<Response(const Request&, const MultipartParser::PartInfo&, Spool& content)> store;
};

// Whether a client's hang-up (an HTTP/1.1 reset or eviction, an HTTP/2 stream reset) cancels its
// request's work. Only a request that reads (GET, HEAD) is cancelled: work not started is skipped,
// a shared run it waits on is left. Work that changes state (a new folder, an upload, a camera
// setting, a build cancel) runs to its end once its request is whole, so a hang-up never leaves
// it half-done; POST /build checks Request::cancel itself, and leaves only its detections (the
// start itself is done under the state's lock or not at all). A half-close is no hang-up.
inline bool hangup_cancels(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

using Handler = std::function<Response(Request&)>;
// Called exactly once, from any thread; a Reply dropped without a call answers 500.
using Reply = std::function<void(Response)>;
using AsyncHandler = std::function<void(Request&, Reply)>;

struct Route {
    Route() = default;
    Route(std::string m, std::string p, Access a, Exec e, BodyKind b, Handler h = {})
        : method(std::move(m)), path(std::move(p)), access(a), exec(e), body(b), handler(std::move(h)) {}
    Route(std::string m, std::string p, Access a, BodyKind b, AsyncHandler h)
        : method(std::move(m)),
          path(std::move(p)),
          access(a),
          exec(Exec::Async),
          body(b),
          async_handler(std::move(h)) {}

    std::string method;
    std::string path;
    Access access = Access::Protected;
    Exec exec = Exec::Inline;
    BodyKind body = BodyKind::None;
    Handler handler;                      // Inline and Blocking; unused for Multipart
    AsyncHandler async_handler;           // Async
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
