#include "companion/routes.h"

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
    // Upload
    http::Route upload("POST", "/files/upload", Access::Upload, Exec::Blocking, BodyKind::Multipart);
    upload.upload = routes::upload_rules(state);
    r.add(std::move(upload));
    return r;
}

}  // namespace quor::companion
