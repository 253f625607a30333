#include "companion/routes.h"

#include <limits>

#include "support/paths.h"
#include "companion/build/routes.h"
#include "companion/camera/routes.h"
#include "companion/discovery.h"
#include "companion/upload.h"
#include "companion/workspace.h"

namespace quor::companion {

using http::Response;

namespace {
constexpr std::size_t kDiscoveryThreads = 2;
// Each discovery takes about two seconds: more waiting than this would be answered long after
// the phone gave up.
constexpr std::size_t kDiscoveriesQueued = 16;
}  // namespace

http::Router create_router(const CompanionState& state, std::shared_ptr<http::WorkPool> pool,
                           const http::Limits& limits) {
    using http::Access;
    using http::BodyKind;
    using http::Exec;
    using http::Request;
    using Reads = routes::SharedAnswers;
    http::Router r;
    // Open
    r.add({"GET", "/auth/token", Access::Open, Exec::Inline, BodyKind::None,
           [state](Request&) { return routes::get_token(state); }});
    // Protected. The listings and the tmux sessions are shared runs: one run of each question
    // at a time for everyone who asks, each asker taking only a run that starts after it asked,
    // so it sees what it (or anyone) changed before. Three questions: no bound of runs is needed
    // beyond one each; the askers are bounded. Folder creation touches the file system: the
    // WorkPool runs it.
    auto reads = std::make_shared<Reads>(Reads::Bounds{std::numeric_limits<std::size_t>::max(), limits.max_waiting},
                                         http::server_busy());
    auto shared = [reads](std::string question, Reads::Run run) {
        return [reads, question = std::move(question), run = std::move(run)](Request& req, http::Reply reply) {
            const bool asked = reads->ask(
                question, http::asker_of(req), run, [reply](const Response& answer) { reply(answer); },
                Reads::Join::Fresh);
            if (!asked) reply(http::server_busy());
        };
    };
    r.add({"GET", "/files", Access::Protected, BodyKind::None,
           shared("files", routes::listing_run(paths::received_dir, routes::list_files, pool))});
    r.add({"GET", "/folders", Access::Protected, BodyKind::None,
           shared("folders", routes::listing_run(paths::workspace_root, routes::list_folders, pool))});
    r.add({"POST", "/folders", Access::Protected, Exec::Blocking, BodyKind::Json,
           [](Request& req) { return routes::create_folder(req.json); }});
    r.add({"GET", "/sessions", Access::Protected, BodyKind::None, shared("sessions", routes::sessions_run())});
    // Camera. Everything here may wait: for the state's lock (a stop holds it until the killed
    // capture child has exited) or for the device listing's ffmpeg.
    r.add({"GET", "/webcam/status", Access::Open, Exec::Blocking, BodyKind::None,
           [state](Request&) { return routes::status(state); }});
    r.add({"GET", "/webcam/status/full", Access::Protected, Exec::Blocking, BodyKind::None,
           [state](Request&) { return routes::status_full(state); }});
    r.add({"GET", "/webcam/devices", Access::Protected, Exec::Blocking, BodyKind::None,
           [](Request&) { return routes::devices(); }});
    r.add({"POST", "/webcam/configure", Access::Protected, Exec::Blocking, BodyKind::Json,
           [state](Request& req) { return routes::configure(state, req.json); }});
    r.add({"POST", "/webcam/start", Access::Protected, Exec::Blocking, BodyKind::None,
           [state](Request&) { return routes::start(state); }});
    r.add({"POST", "/webcam/stop", Access::Protected, Exec::Blocking, BodyKind::None,
           [state](Request&) { return routes::stop(state); }});
    r.add({"GET", "/stream", Access::Stream, Exec::Blocking, BodyKind::None,
           [state](Request& req) { return routes::stream(state, req); }});
    // Remote build and service discovery. Starting a build searches the folder on the pool and
    // awaits the detection tools on the event loop, a few shared runs of them for all requests;
    // the status and cancel routes wait for the state's lock on the pool. The log stream checks
    // its token itself.
    r.add({"POST", "/build", Access::Protected, BodyKind::Json,
           [state, pool, detections = routes::make_detections(limits.max_waiting)](Request& req, http::Reply reply) {
               auto parsed = routes::read_build_request(req.json);
               if (auto* refused = std::get_if<Response>(&parsed)) return reply(std::move(*refused));
               auto search = [pool, reply, cancel = req.cancel](std::function<void()> job) {
                   if (!pool->post(std::move(job), cancel)) reply(http::server_busy());
               };
               routes::build_start(state, std::move(std::get<routes::BuildRequest>(parsed)), detections,
                                   http::asker_of(req), search, std::move(reply));
           }});
    r.add({"GET", "/build/status", Access::Protected, Exec::Blocking, BodyKind::None,
           [state](Request&) { return routes::build_status(state); }});
    r.add({"DELETE", "/build", Access::Protected, Exec::Blocking, BodyKind::None,
           [state](Request&) { return routes::build_cancel(state); }});
    r.add({"GET", "/build/stream", Access::Stream, Exec::Inline, BodyKind::None,
           [state](Request& req) { return routes::build_stream(state, req); }});
    // A discovery waits up to about two seconds for its probes and then for the ZeroTier
    // listing: it runs on threads of its own, few of them, so a burst of discoveries waits for
    // itself (as far as their queue goes) and never for the pool the other routes share.
    r.add({"GET", "/discover", Access::Protected, BodyKind::None,
           [state, discovery = std::make_shared<http::WorkPool>(kDiscoveryThreads, kDiscoveriesQueued)](
               Request&, http::Reply reply) {
               if (!discovery->post([state, reply] { reply(routes::discover(state)); })) reply(http::server_busy());
           }});
    // Upload
    http::Route upload("POST", "/files/upload", Access::Upload, Exec::Blocking, BodyKind::Multipart);
    upload.upload = routes::upload_rules(state);
    r.add(std::move(upload));
    return r;
}

}  // namespace quor::companion
