#include "companion/routes.h"

#include "companion/build.h"
#include "companion/discovery.h"
#include "companion/upload.h"
#include "companion/workspace.h"

namespace quor::companion {

using http::Response;

http::Router create_router(const WebcamState& state) {
    using http::Access;
    using http::BodyKind;
    using http::Exec;
    using http::Request;
    http::Router r;
    // Open
    r.add({"GET", "/auth/token", Access::Open, Exec::Inline, BodyKind::None,
           [state](Request&) { return routes::get_token(state); }});
    // Protected. The two listings are a handful of local file-system calls and stay on the event
    // loop (a thread per request costs more than they do); anything that waits on a child
    // process or writes gets a thread of its own.
    r.add({"GET", "/files", Access::Protected, Exec::Inline, BodyKind::None,
           [](Request&) { return Response::json(200, routes::list_files()); }});
    r.add({"GET", "/folders", Access::Protected, Exec::Inline, BodyKind::None,
           [](Request&) { return Response::json(200, routes::list_folders()); }});
    r.add({"POST", "/folders", Access::Protected, Exec::Blocking, BodyKind::Json,
           [](Request& req) { return routes::create_folder(req.json); }});
    r.add({"GET", "/sessions", Access::Protected, Exec::Blocking, BodyKind::None,
           [](Request&) { return Response::json(200, routes::list_sessions()); }});
    // Remote build and service discovery. Starting a build detects the project with child
    // processes, and the status and cancel routes wait for the state's lock: all on threads of
    // their own. The log stream checks its token itself.
    r.add({"POST", "/build", Access::Protected, Exec::Blocking, BodyKind::Json, [state](Request& req) {
               auto parsed = routes::read_build_request(req.json);
               if (auto* refused = std::get_if<Response>(&parsed)) return std::move(*refused);
               return routes::build_start(state, std::get<routes::BuildRequest>(parsed));
           }});
    r.add({"GET", "/build/status", Access::Protected, Exec::Blocking, BodyKind::None,
           [state](Request&) { return routes::build_status(state); }});
    r.add({"DELETE", "/build", Access::Protected, Exec::Blocking, BodyKind::None,
           [state](Request&) { return routes::build_cancel(state); }});
    r.add({"GET", "/build/stream", Access::Stream, Exec::Inline, BodyKind::None,
           [state](Request& req) { return routes::build_stream(state, req); }});
    r.add({"GET", "/discover", Access::Protected, Exec::Blocking, BodyKind::None,
           [state](Request&) { return routes::discover(state); }});
    // Upload
    http::Route upload("POST", "/files/upload", Access::Upload, Exec::Blocking, BodyKind::Multipart);
    upload.upload = routes::upload_rules(state);
    r.add(std::move(upload));
    return r;
}

}  // namespace quor::companion
