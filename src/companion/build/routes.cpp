#include "companion/build/routes.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "companion/build/detect.h"
#include "companion/build/runner.h"
#include "companion/build/text.h"
#include "companion/http/access.h"
#include "companion/http/body.h"
#include "support/text.h"
#include "support/runtime.h"

namespace quor::companion::routes {

namespace fs = std::filesystem;
using build::diag;
using build::optional_form;
using build::quoted_form;
using http::Response;
using nlohmann::json;

namespace {

const std::string kAlreadyRunning = "A build is already in progress";
// What a detection that could not run for this start answers: there was no place for it (or it
// gave its place to a peer within its share), or it could not be started.
const std::string kNoDetection = "Too many detections at once";

std::string json_kind(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean `" + v.dump() + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// The form in which a diagnostic line shows an optional value the client sent: its first bytes.
std::string clipped_form(const std::optional<std::string>& value) {
    return optional_form(value ? std::optional(text::clip(*value)) : std::nullopt);
}

Response refuse_running() {
    diag("[build] ERROR: Build already in progress\n");
    return Response::error(409, kAlreadyRunning);
}

// The build log channel as server-sent events, one per line; a receiver that fell behind skips
// what it missed without a marker. Nothing here waits: an empty channel leaves a callback that
// delivers the next line from the sender's thread.
class BuildLogStream : public http::StreamBody {
public:
    explicit BuildLogStream(broadcast::Receiver<std::string> rx) : source_(std::make_shared<Source>(std::move(rx))) {}

    void pull(Deliver deliver) override { next(source_, std::move(deliver)); }

    void cancel() override {
        source_->cancelled = true;
        source_->rx.cancel_notify();
    }

private:
    struct Source {
        explicit Source(broadcast::Receiver<std::string> r) : rx(std::move(r)) {}
        broadcast::Receiver<std::string> rx;  // its calls are serialised by the channel's own lock
        std::atomic<bool> cancelled = false;
    };

    static void next(const std::shared_ptr<Source>& source, Deliver deliver) {
        if (source->cancelled) return;
        for (;;) {
            auto r = source->rx.try_recv();
            if (r.has_item()) return deliver(http::Piece{log_line_to_sse_event(*r.item), nullptr, {}});
            if (r.closed()) return deliver(std::nullopt);
            if (!r.lagged()) break;
        }
        // The callback holds the source (not this body), so it may outlive the response.
        source->rx.notify_when_ready(
            [source, deliver = std::move(deliver)]() mutable { next(source, std::move(deliver)); });
    }

    std::shared_ptr<Source> source_;
};

}  // namespace

std::variant<BuildRequest, Response> read_build_request(const json& body) {
    if (!body.is_object())
        return http::unprocessable("invalid type: " + json_kind(body) + ", expected struct BuildRequest");
    BuildRequest r;
    auto path = body.find("path");
    if (path == body.end()) return http::unprocessable("missing field `path`");
    if (!path->is_string()) return http::unprocessable("invalid type: " + json_kind(*path) + ", expected a string");
    r.path = path->get<std::string>();
    for (auto [key, field] : {std::pair{"scheme", &r.scheme}, std::pair{"destination", &r.destination}}) {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) continue;
        if (!it->is_string()) return http::unprocessable("invalid type: " + json_kind(*it) + ", expected a string");
        *field = it->get<std::string>();
    }
    return r;
}

namespace {

// One POST /build on its way: the folder search on the pool, the detection tools awaited on
// the event loop, the start under the state's lock. Each step hands the request on or answers.
struct BuildStart {
    CompanionState state;
    BuildRequest req;
    std::shared_ptr<Detections> detections;
    http::RunAsker asker;
    http::Reply reply;
    fs::path project;
    std::string project_text, scheme, destination;
};
using BuildStartPtr = std::shared_ptr<BuildStart>;

void start_the_build(const BuildStartPtr& s) {
    if (s->asker.gone.stop_requested()) return;
    s->state.lock_async([s](CompanionState::Guard g) {
        // The label and the log lines show the client's text by its first bytes only.
        const std::string label = text::clip(s->scheme) + " @ " + text::clip(s->req.path);
        std::stop_source cancel;
        // Another request may have started a build while this one was detecting.
        if (g->build_active) {
            g.unlock();
            return s->reply(refuse_running());
        }
        g->build_active = true;
        g->build_result.reset();
        g->build_label = label;
        g->build_cancel_sender.reset();
        g->build_cancel_sender = cancel;
        const std::uint64_t number = ++g->build_number;
        g.unlock();

        const std::string& scheme = s->scheme;
        const std::string& destination = s->destination;
        BuildLogSender& log = s->state.build_log_sender();
        log.send("\x1b[33m=== Building " + text::clip(scheme) + " via Desktop ===\x1b[0m");
        log.send("\x1b[36m[info] Project: " + text::clip(s->project_text) + "\x1b[0m");
        log.send("\x1b[36m[info] Scheme: " + text::clip(scheme) + "\x1b[0m");
        log.send("\x1b[36m[info] Destination: " + text::clip(destination) + "\x1b[0m");
        if (destination.find("id=") == std::string::npos)
            log.send("\x1b[33m[info] No device detected — will compile only (install requires USB or WiFi)\x1b[0m");

        build::BuildJob job{build::project_flag(s->project_text),
                            s->project_text,
                            scheme,
                            destination,
                            s->state,
                            cancel.get_token(),
                            number};
        rt::spawn_blocking([job = std::move(job)]() mutable { build::build_task(std::move(job)); });
        s->reply(Response::json(200, json{{"destination", destination}, {"scheme", scheme}, {"status", "started"}}));
    });
}

// One more detection would pass the bound: the request is turned away.
void refuse_busy(const BuildStartPtr& s) {
    diag("[build] ERROR: " + kNoDetection + "\n");
    s->reply(http::server_busy());
}

void choose_destination(const BuildStartPtr& s) {
    if (s->req.destination) {
        s->destination = *s->req.destination;
        diag("[build] Using provided destination: " + text::clip(s->destination) + "\n");
        return start_the_build(s);
    }
    diag("[build] Auto-detecting device...\n");
    auto run = [](build::Detected done, std::stop_token cancel) {
        build::detect_device(std::move(done), build::kToolTimeout, std::move(cancel));
    };
    const bool joined = s->detections->ask("devices", s->asker, run, [s](const Result<std::string>& device) {
        if (!device && device.error() == kNoDetection) return refuse_busy(s);
        if (device) {
            s->destination = device.value();
            diag("[build] Detected destination: " + s->destination + "\n");
            emit_debug_system(s->state, "Build: device detected — " + s->destination);
        } else {
            // No device never refuses a build: it compiles only.
            diag("[build] No device found (" + device.error() + "), will build without install\n");
            emit_debug_system(s->state, "Build: no device found (" + device.error() + "), compile-only mode");
            s->destination = build::kGenericDestination;
        }
        start_the_build(s);
    });
    if (!joined) refuse_busy(s);
}

void choose_scheme(const BuildStartPtr& s) {
    if (s->req.scheme) {
        s->scheme = *s->req.scheme;
        diag("[build] Using provided scheme: " + text::clip(s->scheme) + "\n");
        return choose_destination(s);
    }
    diag("[build] Auto-detecting scheme...\n");
    auto run = [project = s->project](build::Detected done, std::stop_token cancel) {
        build::detect_scheme(project, std::move(done), build::kToolTimeout, std::move(cancel));
    };
    // One listing for the folder, however it was spelled.
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(s->project, ec);
    if (ec) folder = s->project;
    const bool joined =
        s->detections->ask("schemes " + folder.native(), s->asker, run, [s](const Result<std::string>& detected) {
            if (!detected && detected.error() == kNoDetection) return refuse_busy(s);
            if (!detected) {
                diag("[build] ERROR: Failed to detect scheme: " + detected.error() + "\n");
                return s->reply(Response::error(500, "Failed to detect scheme: " + detected.error()));
            }
            s->scheme = detected.value();
            diag("[build] Detected scheme: " + s->scheme + "\n");
            choose_destination(s);
        });
    if (!joined) refuse_busy(s);
}

// On the pool: the folder check, the first look at the state and the folder search.
void find_project(const BuildStartPtr& s) {
    if (s->asker.gone.stop_requested()) return;
    const std::string& path = s->req.path;
    std::error_code ec;
    if (!fs::is_directory(fs::path(path), ec)) {
        diag("[build] ERROR: Directory not found: " + text::clip(path) + "\n");
        return s->reply(Response::error(400, "Directory not found: " + text::clip(path)));
    }
    if (s->state.lock()->build_active) return s->reply(refuse_running());

    diag("[build] Detecting Xcode project in " + quoted_form(text::clip(path)) + "...\n");
    const std::optional<fs::path> project = build::detect_xcode_project(path);
    if (!project) {
        diag("[build] ERROR: No .xcworkspace or .xcodeproj found\n");
        return s->reply(Response::error(400, "No .xcworkspace or .xcodeproj found in this directory"));
    }
    s->project = *project;
    s->project_text = text::lossy_utf8(project->native());
    diag("[build] Detected project: " + quoted_form(text::clip(project->native())) + "\n");
    choose_scheme(s);
}

}  // namespace

std::shared_ptr<Detections> make_detections(std::size_t max_waiting) {
    return std::make_shared<Detections>(Detections::Bounds{kMaxDetections, max_waiting}, Error{kNoDetection});
}

void build_start(const CompanionState& state, BuildRequest req, std::shared_ptr<Detections> detections,
                 http::RunAsker asker, const rt::Starter& on_pool, http::Reply reply) {
    diag("[build] Request received — path: " + quoted_form(text::clip(req.path)) +
         ", scheme: " + clipped_form(req.scheme) + ", destination: " + clipped_form(req.destination) + "\n");
    // A NUL would cut the folder check short of the text that is built and logged, and a line
    // feed would forge a diagnostic line: such a path is refused before anything is done.
    if (has_control(req.path)) {
        diag("[build] ERROR: Control character in the path " + quoted_form(text::clip(req.path)) + "\n");
        return reply(Response::error(400, "Invalid path: control characters are not allowed"));
    }
    auto s = std::make_shared<BuildStart>(
        BuildStart{state, std::move(req), std::move(detections), std::move(asker), std::move(reply), {}, {}, {}, {}});
    on_pool([s] { find_project(s); });
}

Response build_status(const CompanionState& state) {
    auto g = state.lock();
    return Response::json(
        200, json{{"active", g->build_active}, {"result", g->build_result ? json(*g->build_result) : json(nullptr)}});
}

Response build_cancel(const CompanionState& state) {
    auto g = state.lock();
    if (!g->build_cancel_sender) return Response::json(200, json{{"status", "no_build_running"}});
    std::stop_source cancel = std::move(*g->build_cancel_sender);
    g->build_cancel_sender.reset();
    cancel.request_stop();
    g->build_active = false;
    g->build_result = "cancelled";
    return Response::json(200, json{{"status", "cancelled"}});
}

Response build_stream(const CompanionState& state, const http::Request& req) {
    const std::optional<std::string> token = http::stream_token(req);
    if (!token || !http::same_token(*token, state.token())) return Response::error(401, "Unauthorized");
    Response r;
    r.status = 200;
    r.headers.set("Content-Type", "text/event-stream");
    r.headers.set("Cache-Control", "no-cache");
    r.headers.set("Connection", "keep-alive");
    r.stream = std::make_shared<BuildLogStream>(state.build_log_sender().subscribe());
    return r;
}

std::string log_line_to_sse_event(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 16);
    for (;;) {
        const std::size_t end = line.find_first_of("\r\n");
        out += "data: ";
        out.append(line.substr(0, end));
        out += '\n';
        if (end == std::string_view::npos) break;
        const std::size_t skip = line.compare(end, 2, "\r\n") == 0 ? 2 : 1;
        line.remove_prefix(end + skip);
    }
    out += '\n';
    return out;
}

}  // namespace quor::companion::routes
