/*
 * Turns the capture settings into JSON and back, and keeps them in a file under the home folder.
 * Loading reads the file whole and parses it strictly, so a caller gets either what the file says
 * or a full set of defaults. Saving runs the other way: the record becomes text, the text goes to
 * a temporary file that is flushed to disk, and a rename puts it in place. Both directions rely on
 * one field order, which the key table, the field switch and the serializer must share.
 */
#include "companion/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>
#include <limits>
#include <set>

#include "support/paths.h"

namespace quor::companion {

namespace fs = std::filesystem;
using nlohmann::json;

std::string default_resolution() { return "1280x720"; }

json settings_json(const WebcamSettings& s) {
    json j = json::object();
    j["video_device"] = s.video_device;
    j["audio_device"] = s.audio_device;
    j["resolution"] = s.resolution;
    j["framerate"] = s.framerate;
    return j;
}

Result<fs::path> settings_dir() {
    auto home = paths::home();
    if (!home) return err("Could not find home directory");
    return *home / ".pelko-webcam";
}

namespace {

// Leaves `out` alone unless the value is a JSON string; a bare 0 for a device is refused, not
// turned into "0".
bool read_text(const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// Only a JSON integer without fraction or exponent fits; nlohmann keeps those as unsigned.
bool read_u32(const json& v, std::uint32_t& out) {
    if (!v.is_number_unsigned()) return false;
    const auto n = v.get<std::uint64_t>();
    // Checked before the cast, which would wrap: 4294967296 would become 0.
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

// `index` is both a position in `kKeys` and a position in the array form, so the two forms share
// the same type checks.
bool read_field(std::size_t index, const json& v, WebcamSettings& s) {
    switch (index) {
        case 0:
            return read_text(v, s.video_device);
        case 1:
            return read_text(v, s.audio_device);
        case 2:
            return read_text(v, s.resolution);
        case 3:
            return read_u32(v, s.framerate);
        default:
            return false;
    }
}

// The order must match the cases of `read_field`; a key added here without a case there would hit
// the default and fail any object that holds it.
constexpr const char* kKeys[] = {"video_device", "audio_device", "resolution", "framerate"};

}  // namespace

std::optional<WebcamSettings> parse_settings(std::string_view text) {
    // The JSON reader would silently skip a byte-order mark; the file format has none.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;

    // The reader keeps the last of two equal keys; a repeated key must fail the whole file.
    bool duplicate = false;
    std::set<std::string> top_keys;
    auto track = [&](int depth, json::parse_event_t event, json& parsed) {
        // Keys of the top-level object arrive at depth 1; nested ones are not the record's.
        if (event == json::parse_event_t::key && depth == 1 && !top_keys.insert(parsed.get<std::string>()).second)
            duplicate = true;
        // True keeps every element, so the callback only observes; the verdict on repeated keys
        // waits until parsing is over.
        return true;
    };

    json doc;
    try {
        // Comments in the text, trailing characters and invalid UTF-8 all throw here and end as
        // nullopt.
        doc = json::parse(text.begin(), text.end(), track, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (duplicate) return std::nullopt;

    WebcamSettings s;
    if (doc.is_object()) {
        // Looks up known keys only, so an absent one keeps its default: {"framerate":60} changes
        // the framerate alone. A key present with null still fails, as null has neither accepted
        // type.
        for (std::size_t i = 0; i < std::size(kKeys); ++i) {
            auto it = doc.find(kKeys[i]);
            if (it != doc.end() && !read_field(i, *it, s)) return std::nullopt;
        }
        return s;
    }
    if (doc.is_array()) {
        if (doc.size() > std::size(kKeys)) return std::nullopt;
        // A shorter array is fine: ["1"] sets the video device and leaves the other three at their
        // defaults, and [] leaves all four.
        for (std::size_t i = 0; i < doc.size(); ++i)
            if (!read_field(i, doc[i], s)) return std::nullopt;
        return s;
    }
    return std::nullopt;
}

namespace {

// The whole file, or nullopt on any read error (a folder in its place included).
std::optional<std::string> read_whole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal arrived before any data was read; the same read is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        // A folder can be opened read-only, so it is this read that turns it down.
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

WebcamSettings load_settings() {
    auto dir = settings_dir();
    if (!dir) return {};
    auto text = read_whole(*dir / "settings.json");
    if (!text) return {};
    // An empty file reads successfully as empty text, is then refused by the parser, and so ends
    // in the defaults too.
    return parse_settings(*text).value_or(WebcamSettings{});
}

Result<std::string> settings_file_text(const WebcamSettings& s) {
    // The ordered type keeps insertion order, so the assignments below fix the order of the keys
    // in the file.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["video_device"] = s.video_device;
    j["audio_device"] = s.audio_device;
    j["resolution"] = s.resolution;
    j["framerate"] = s.framerate;
    try {
        // The strict handler throws on a string that is not valid UTF-8 instead of replacing the
        // bad bytes.
        return j.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::exception& e) {
        return err(std::string("Failed to serialize: ") + e.what());
    }
}

namespace {

Result<void> write_all(const fs::path& path, const std::string& data) {
    // Truncation clears whatever an earlier, interrupted save left under this name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return err(std::strerror(errno));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before the close, which may overwrite errno.
            const int e = errno;
            ::close(fd);
            return err(std::strerror(e));
        }
        // A write may take only part of the data: if 60 of 100 bytes go out, the next round sends
        // the remaining 40 from offset 60.
        done += static_cast<std::size_t>(n);
    }
    // The rename only replaces the old file safely once the new bytes are on disk.
    int e = ::fsync(fd) == 0 ? 0 : errno;
    // The descriptor is closed in either case, but a close error counts only when the flush
    // succeeded, so the first failure is the one reported.
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) return err(std::strerror(e));
    return {};
}

}  // namespace

Result<void> save_settings(const WebcamSettings& s) {
    auto dir = settings_dir();
    if (!dir) return err(dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return err("Failed to create settings dir: " + ec.message());

    const fs::path target = *dir / "settings.json";
    // Kept in the same folder as the target, because a rename cannot cross file systems.
    const fs::path tmp = *dir / "settings.json.tmp";

    // Serialized before any file is opened, so a record that cannot be written as JSON leaves the
    // existing settings untouched.
    auto text = settings_file_text(s);
    if (!text) return err(text.error());

    if (auto w = write_all(tmp, *text); !w) return err("Failed to write temp file: " + w.error());
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return err(std::string("Failed to rename settings file: ") + std::strerror(errno));
    return {};
}

}  // namespace quor::companion
