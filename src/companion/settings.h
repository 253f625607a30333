#pragma once
// The capture settings and their file, "settings.json" in ~/.pelko-webcam.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quor::companion {

std::string default_resolution();  // "1280x720"

struct WebcamSettings {
    std::string video_device = "0";  // AVFoundation video device index
    std::string audio_device = "0";  // AVFoundation audio device index (stored and reported only)
    std::string resolution = default_resolution();
    std::uint32_t framerate = 30;

    static WebcamSettings defaults() { return {}; }
    bool operator==(const WebcamSettings&) const = default;
};

// The settings as a value inside the server's own (sorted) JSON objects:
// {"audio_device","framerate","resolution","video_device"}.
nlohmann::json settings_json(const WebcamSettings& s);

// The home folder joined with ".pelko-webcam"; "Could not find home directory" when the system
// names no home folder. Not created here.
Result<std::filesystem::path> settings_dir();

// Reads the file's text: an object (missing keys take their defaults one by one, unknown keys
// are skipped) or an array in field order. Anything else — wrong types, a repeated key, a
// fifth element, trailing text, bad UTF-8 — is nullopt, never a half-read record.
std::optional<WebcamSettings> parse_settings(std::string_view text);

// Never fails: a missing, unreadable or malformed file gives the defaults, silently.
WebcamSettings load_settings();

// The exact bytes save_settings writes: pretty JSON, two-space indent, keys in field order,
// no final line feed.
Result<std::string> settings_file_text(const WebcamSettings& s);

// Writes settings.json.tmp and renames it over settings.json, so a reader never sees a half
// written file. Errors: "Failed to create settings dir: ...", "Failed to serialize: ...",
// "Failed to write temp file: ...", "Failed to rename settings file: ...".
Result<void> save_settings(const WebcamSettings& s);

}  // namespace quor::companion
