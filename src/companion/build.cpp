/*
 * Answers the requests that start, follow and cancel an Xcode build on this machine.
 * read_build_request turns a JSON body into the BuildRequest that build_start takes; build_start
 * works out project, scheme and destination, claims the single build slot in WebcamState and hands
 * the job to another thread. build_status and build_cancel work on that same slot under the
 * state's lock, while build_stream sends the build log to a client as server-sent events.
 * Detection runs without the lock, so the slot is tested once before it and again when it is
 * claimed.
 */
#include "companion/build.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "companion/build_detect.h"
#include "companion/build_runner.h"
#include "companion/build_text.h"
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

// Gives the words for an "invalid type" message. Numbers and booleans show their value, so 5
// becomes "integer `5`"; strings, arrays and objects name only their kind, which keeps their
// content out of the answer.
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
        // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and count as below 0x20, so
        // paths with accented letters would be refused without this cast.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Both tests of build_active end here, so the caller gets the same 409 whether the other build was
// running before detection or began during it.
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
        // The flag is set before the notification is withdrawn, so a callback that starts in
        // between finds it in next and delivers nothing.
        source_->cancelled = true;
        source_->rx.cancel_notify();
    }

private:
    struct Source {
        explicit Source(broadcast::Receiver<std::string> r) : rx(std::move(r)) {}
        broadcast::Receiver<std::string> rx;  // its calls are serialised by the channel's own lock
        // Atomic because cancel and a callback on the sender's thread may touch it at the same
        // time.
        std::atomic<bool> cancelled = false;
    };

    static void next(const std::shared_ptr<Source>& source, Deliver deliver) {
        if (source->cancelled) return;
        // Only a lagged receiver goes round again, to fetch the oldest line still held; an empty
        // channel leaves the loop and registers the callback.
        for (;;) {
            auto r = source->rx.try_recv();
            if (r.has_item()) return deliver(http::Piece{log_line_to_sse_event(*r.item), nullptr, {}});
            // A closed channel has no more lines, and nullopt in place of a piece tells the
            // consumer so.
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

// Returns at the first problem with a finished error response, and ignores keys it doesn't know.
// The body {"path": "/a", "scheme": null} gives path "/a" with scheme and destination unset, while
// {"path": 5} is refused with "invalid type: integer `5`, expected a string".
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
        // Missing and null mean the same: the field stays unset and build_start detects the value
        // itself.
        if (it == body.end() || it->is_null()) continue;
        if (!it->is_string()) return http::unprocessable("invalid type: " + json_kind(*it) + ", expected a string");
        *field = it->get<std::string>();
    }
    return r;
}

// Answers as soon as the job is handed over, so a 200 says that the build was started, not that it
// succeeded. The checks on the path come first, since detection relies on an existing folder.
Response build_start(const WebcamState& state, const BuildRequest& req) {
    diag("[build] Request received — path: " + quoted_form(req.path) + ", scheme: " + optional_form(req.scheme) +
         ", destination: " + optional_form(req.destination) + "\n");
    // A NUL would cut the folder check short of the text that is built and logged, and a line
    // feed would forge a diagnostic line: such a path is refused before anything is done.
    if (has_control(req.path)) {
        diag("[build] ERROR: Control character in the path " + quoted_form(req.path) + "\n");
        return Response::error(400, "Invalid path: control characters are not allowed");
    }
    std::error_code ec;
    // With an error code passed in, a path that is missing or can't be read gives false instead of
    // throwing.
    if (!fs::is_directory(fs::path(req.path), ec)) {
        diag("[build] ERROR: Directory not found: " + req.path + "\n");
        return Response::error(400, "Directory not found: " + req.path);
    }
    // Spares the detection work when a build is plainly running. The lock is released at the end
    // of this condition, so detection does not hold up other requests.
    if (state.lock()->build_active) return refuse_running();

    diag("[build] Detecting Xcode project in " + quoted_form(req.path) + "...\n");
    const std::optional<fs::path> project = build::detect_xcode_project(req.path);
    if (!project) {
        diag("[build] ERROR: No .xcworkspace or .xcodeproj found\n");
        return Response::error(400, "No .xcworkspace or .xcodeproj found in this directory");
    }
    const std::string project_text = text::lossy_utf8(project->native());
    diag("[build] Detected project: " + quoted_form(project->native()) + "\n");

    std::string scheme;
    if (req.scheme) {
        scheme = *req.scheme;
        // A scheme from the request is used as it stands; it is not compared with the project's
        // schemes here.
        diag("[build] Using provided scheme: " + scheme + "\n");
    } else {
        diag("[build] Auto-detecting scheme...\n");
        auto detected = build::detect_scheme(*project);
        if (!detected) {
            diag("[build] ERROR: Failed to detect scheme: " + detected.error() + "\n");
            return Response::error(500, "Failed to detect scheme: " + detected.error());
        }
        scheme = detected.value();
        diag("[build] Detected scheme: " + scheme + "\n");
    }

    std::string destination;
    if (req.destination) {
        destination = *req.destination;
        diag("[build] Using provided destination: " + destination + "\n");
    } else {
        diag("[build] Auto-detecting device...\n");
        auto device = build::detect_device();
        if (device) {
            destination = device.value();
            diag("[build] Detected destination: " + destination + "\n");
            emit_debug_system(state, "Build: device detected — " + destination);
        } else {
            // No device never refuses a build: it compiles only.
            diag("[build] No device found (" + device.error() + "), will build without install\n");
            emit_debug_system(state, "Build: no device found (" + device.error() + "), compile-only mode");
            destination = build::kGenericDestination;
        }
    }

    const std::string label = scheme + " @ " + req.path;
    // Copies of a stop_source share one stop state, so a stop requested through the copy kept in
    // the state reaches the token given to the job.
    std::stop_source cancel;
    std::uint64_t number = 0;
    {
        auto g = state.lock();
        // Another request may have started a build while this one was detecting.
        if (g->build_active) return refuse_running();
        // Testing and setting the flag under one hold of the lock lets just one of two
        // simultaneous requests claim the slot. Clearing the result keeps build_status from
        // showing the previous build's outcome for this one.
        g->build_active = true;
        g->build_result.reset();
        g->build_label = label;
        g->build_cancel_sender.reset();
        g->build_cancel_sender = cancel;
        // build_cancel frees the slot without waiting for the job to end, so an older job may
        // still be running when the next one starts; the number tells them apart.
        number = ++g->build_number;
    }

    BuildLogSender& log = state.build_log_sender();
    // The log lines go out after the slot is claimed and the lock released, so a request refused
    // with 409 announces no build. They carry terminal colour codes: 33 is yellow, 36 cyan and 0
    // resets.
    log.send("\x1b[33m=== Building " + scheme + " via Desktop ===\x1b[0m");
    log.send("\x1b[36m[info] Project: " + project_text + "\x1b[0m");
    log.send("\x1b[36m[info] Scheme: " + scheme + "\x1b[0m");
    log.send("\x1b[36m[info] Destination: " + destination + "\x1b[0m");
    // A destination counts as a device when it contains "id=". This applies to one given in the
    // request too, not just to the detected one.
    if (destination.find("id=") == std::string::npos)
        log.send("\x1b[33m[info] No device detected — will compile only (install requires USB or WiFi)\x1b[0m");

    build::BuildJob job{
        build::project_flag(project_text), project_text, scheme, destination, state, cancel.get_token(), number};
    // The lambda must be mutable: in a const one, std::move would give a const job that can't be
    // moved from.
    rt::spawn_blocking([job = std::move(job)]() mutable { build::build_task(std::move(job)); });
    // The answer holds the scheme and destination in use, so the client learns what was detected.
    return Response::json(200, json{{"destination", destination}, {"scheme", scheme}, {"status", "started"}});
}

Response build_status(const WebcamState& state) {
    auto g = state.lock();
    // Both members are read under one lock and so belong to the same moment. The result is null
    // from the start of a build until an outcome is stored.
    return Response::json(
        200, json{{"active", g->build_active}, {"result", g->build_result ? json(*g->build_result) : json(nullptr)}});
}

Response build_cancel(const WebcamState& state) {
    auto g = state.lock();
    // The stored stop source decides, not build_active. A second cancel finds it gone and gets
    // "no_build_running".
    if (!g->build_cancel_sender) return Response::json(200, json{{"status", "no_build_running"}});
    std::stop_source cancel = std::move(*g->build_cancel_sender);
    g->build_cancel_sender.reset();
    // Callbacks registered on the token run here, on this thread and with the state locked, so
    // they must not wait for another thread that needs this lock.
    cancel.request_stop();
    // The slot is free at once, and a new build may start before the cancelled job has wound down.
    g->build_active = false;
    g->build_result = "cancelled";
    return Response::json(200, json{{"status", "cancelled"}});
}

Response build_stream(const WebcamState& state, const http::Request& req) {
    const std::optional<std::string> token = http::stream_token(req);
    // The token is checked before anything subscribes to the log, and a missing token gets the
    // same 401 as a wrong one.
    if (!token || !http::same_token(*token, state.token())) return Response::error(401, "Unauthorized");
    Response r;
    r.status = 200;
    r.headers.set("Content-Type", "text/event-stream");
    r.headers.set("Cache-Control", "no-cache");
    r.headers.set("Connection", "keep-alive");
    // Each response has a receiver of its own, subscribed now and not at the first pull, so lines
    // sent in between are not missed.
    r.stream = std::make_shared<BuildLogStream>(state.build_log_sender().subscribe());
    return r;
}

// A blank line ends an event, and a line break inside the text would cut its data field short, so
// each part gets its own "data: " prefix. "a\r\nb" becomes "data: a\ndata: b\n\n", and an empty
// line still yields an event, "data: \n\n".
std::string log_line_to_sse_event(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 16);
    for (;;) {
        const std::size_t end = line.find_first_of("\r\n");
        out += "data: ";
        // Without a line break, end is npos and substr takes all that is left.
        out.append(line.substr(0, end));
        out += '\n';
        if (end == std::string_view::npos) break;
        // "\r\n" counts as one break; skipping a single character would add an empty data line
        // between the parts. At the end of the text compare looks only at what remains, so a final
        // lone "\r" skips 1.
        const std::size_t skip = line.compare(end, 2, "\r\n") == 0 ? 2 : 1;
        line.remove_prefix(end + skip);
    }
    out += '\n';
    return out;
}

}  // namespace quor::companion::routes
