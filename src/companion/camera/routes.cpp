/*
 * Answers the camera's HTTP requests from the shared CompanionState. Starting and streaming both
 * go through ensure_streaming, and a stream request must pass its token check before that. A
 * configure body is first read into a ConfigureRequest or a 422 refusal, then checked and applied
 * field by field, then saved. The status answers and configure touch the capture settings only
 * under the state's lock.
 */
#include "companion/camera/routes.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "companion/camera/capture.h"
#include "companion/camera/devices.h"
#include "companion/http/access.h"
#include "companion/http/body.h"
#include "companion/camera/mjpeg.h"
#include "companion/network.h"

namespace quor::companion {

using http::Response;
using nlohmann::json;

namespace {

// The empty string is refused explicitly because all_of is true for an empty range. "0" and "12"
// pass; "-1" and "1 " do not. Nothing is converted to a number, so length is not limited here.
bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Matched as whole strings, so "1280X720" is refused. The 400 texts in configure repeat this list
// and the next one by hand and must change with them.
constexpr std::array<std::string_view, 3> kResolutions = {"640x480", "1280x720", "1920x1080"};
constexpr std::array<std::uint32_t, 4> kFramerates = {15, 24, 30, 60};

// An ordered_json keeps its keys in insertion order, where a plain json sorts them. The replace
// handler turns invalid UTF-8 in a string into U+FFFD; with the default handler dump would throw.
Response ordered_json_response(unsigned status, const nlohmann::ordered_json& value) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return r;
}

// A field of the body: absent or null is nullopt; another type refuses the body.
template <class T>
std::optional<T> body_field(const json& v, const char* key, bool& bad, std::string& why) {
    // The caller points a missing key at a null value, so absent and null arrive here alike.
    if (v.is_null()) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) {
        if (v.is_string()) return v.get<std::string>();
        why = std::string(key) + ": invalid type: " + v.type_name() + ", expected a string";
    } else {
        if (auto n = http::json_u32(v)) return *n;
        // A refused number is shown by its value and anything else by its type name: -1 gives
        // "framerate: invalid value: -1, expected u32".
        why = std::string(key) + ": invalid value: " + (v.is_number() ? v.dump() : std::string(v.type_name())) +
              ", expected u32";
    }
    // The flag is what tells a refused field from an absent one, since both return nullopt.
    bad = true;
    return std::nullopt;
}

}  // namespace

// With resolution "1280x720" and framerate 25, the resolution is stored and Framerate is returned,
// so the settings hold the new resolution and the old framerate.
std::optional<ConfigureField> apply_configure(WebcamSettings& s, const ConfigureRequest& r) {
    if (r.video_device) {
        if (!all_digits(*r.video_device)) return ConfigureField::VideoDevice;
        s.video_device = *r.video_device;
    }
    if (r.audio_device) {
        if (!all_digits(*r.audio_device)) return ConfigureField::AudioDevice;
        s.audio_device = *r.audio_device;
    }
    if (r.resolution) {
        if (std::find(kResolutions.begin(), kResolutions.end(), *r.resolution) == kResolutions.end())
            return ConfigureField::Resolution;
        s.resolution = *r.resolution;
    }
    if (r.framerate) {
        if (std::find(kFramerates.begin(), kFramerates.end(), *r.framerate) == kFramerates.end())
            return ConfigureField::Framerate;
        s.framerate = *r.framerate;
    }
    return std::nullopt;
}

// Both accepted shapes are reduced to four pointers in kKeys order, so the field checks below
// exist only once. The pointers refer into `body` or to kNull, and the values are copied out
// before returning.
std::variant<ConfigureRequest, Response> read_configure_request(const json& body) {
    static constexpr const char* kKeys[] = {"videoDevice", "audioDevice", "resolution", "framerate"};
    std::array<const json*, 4> values{};
    static const json kNull;
    values.fill(&kNull);
    if (body.is_object()) {
        for (std::size_t i = 0; i < 4; ++i)
            if (auto it = body.find(kKeys[i]); it != body.end()) values[i] = &*it;
    } else if (body.is_array()) {
        // Elements are matched by position, so the length must be exact: ["0", null, null, 30]
        // sets the video device and the framerate and leaves the other two absent.
        if (body.size() != 4)
            return http::unprocessable("invalid length " + std::to_string(body.size()) + ", expected 4 elements");
        for (std::size_t i = 0; i < 4; ++i) values[i] = &body[i];
    } else {
        return http::unprocessable(std::string("invalid type: ") + body.type_name() + ", expected a map");
    }
    ConfigureRequest r;
    bool bad = false;
    std::string why;
    r.video_device = body_field<std::string>(*values[0], kKeys[0], bad, why);
    // Reading stops at the first bad field, so `why` describes that one and is not overwritten by
    // a later one.
    if (!bad) r.audio_device = body_field<std::string>(*values[1], kKeys[1], bad, why);
    if (!bad) r.resolution = body_field<std::string>(*values[2], kKeys[2], bad, why);
    if (!bad) r.framerate = body_field<std::uint32_t>(*values[3], kKeys[3], bad, why);
    if (bad) return http::unprocessable(why);
    return r;
}

std::string stream_url(const std::string& ip, std::uint16_t port, const std::string& token) {
    return "http://" + ip + ":" + std::to_string(port) + "/stream?token=" + token;
}

namespace routes {

Response devices() {
    auto list = list_devices();
    // A failed listing is answered as plain text, while start wraps its error in a JSON object.
    if (!list) return Response::text(500, list.error());
    return ordered_json_response(200, device_list_json(*list));
}

Response start(const CompanionState& state) {
    if (auto r = ensure_streaming(state); !r)
        return Response::json(500, json{{"error", r.error()}, {"status", "error"}});
    return Response::json(200, json{{"status", "started"}});
}

Response stop(const CompanionState& state) {
    stop_streaming(state);
    return Response::json(200, json{{"status", "stopped"}});
}

Response stream(const CompanionState& state, const http::Request& req) {
    auto offered = http::stream_token(req);
    // This comes before ensure_streaming so that a request without the right token cannot start
    // the capture.
    if (!offered || !http::same_token(*offered, state.token())) return Response::error(401, "Unauthorized");
    if (auto r = ensure_streaming(state); !r) {
        print_line(stderr, "[Stream] Failed to start ffmpeg: " + r.error() + "\n");
        return Response::error(500, "Failed to start capture: " + r.error());
    }
    print_line(stdout, "[Stream] Client connected\n");
    Response res;
    res.status = 200;
    res.headers.set("Content-Type", std::string(kMjpegContentType));
    res.headers.set("Cache-Control", "no-cache, no-store");
    res.headers.set("Connection", "keep-alive");
    // Subscribing comes last, so a refused request or a failed start leaves no subscriber behind.
    // The response holds the stream object through a shared pointer.
    res.stream = std::make_shared<MjpegStream>(state.frame_sender().subscribe());
    return res;
}

Response status(const CompanionState& state) {
    json answer = json::object();
    {
        // One lock covers both reads, so the running flag and the settings belong to the same
        // moment. The inner block releases it before the response is built.
        auto g = state.lock();
        answer["running"] = g->streaming;
        answer["settings"] = settings_json(g->capture_settings);
    }
    return Response::json(200, answer);
}

Response status_full(const CompanionState& state) {
    json answer = json::object();
    {
        auto g = state.lock();
        const std::string url = stream_url(get_local_ip(), g->server_port, state.token());
        // The same address is given under both mjpegURL and streamURL.
        answer["mjpegURL"] = url;
        answer["running"] = g->streaming;
        answer["settings"] = settings_json(g->capture_settings);
        answer["streamURL"] = url;
        answer["token"] = state.token();
    }
    return Response::json(200, answer);
}

Response configure(const CompanionState& state, const json& body) {
    auto read = read_configure_request(body);
    // The refusal is moved out of the variant; otherwise `request` below is a reference into
    // `read`, which must therefore stay in scope.
    if (auto* refusal = std::get_if<Response>(&read)) return std::move(*refusal);
    const ConfigureRequest& request = std::get<ConfigureRequest>(read);
    // Held until the function returns, so the settings that are saved and answered are the ones
    // just applied, with no other holder of the lock changing them in between.
    auto g = state.lock();
    if (auto bad = apply_configure(g->capture_settings, request)) {
        // Each enumerator returns, so the save below is reached only when all the given fields
        // were accepted. Fields applied before a bad one stay in memory without being saved by
        // this call.
        switch (*bad) {
            case ConfigureField::VideoDevice:
                return Response::error(400, "Invalid video device index (must be numeric)");
            case ConfigureField::AudioDevice:
                return Response::error(400, "Invalid audio device index (must be numeric)");
            case ConfigureField::Resolution:
                return Response::error(400, "Invalid resolution. Must be one of: 640x480, 1280x720, 1920x1080");
            case ConfigureField::Framerate:
                return Response::error(400, "Invalid framerate. Must be one of: 15, 24, 30, 60");
        }
    }
    // A failed save is only printed: the new settings are already in effect in memory, and the
    // answer is still 200.
    if (auto saved = save_settings(g->capture_settings); !saved)
        print_line(stderr, "[Webcam] Failed to save settings: " + saved.error() + "\n");
    return Response::json(200, json{{"settings", settings_json(g->capture_settings)}, {"status", "ok"}});
}

}  // namespace routes
}  // namespace quor::companion
