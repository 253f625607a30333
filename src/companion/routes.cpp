#include "companion/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "companion/camera.h"
#include "pty/tmux.h"
#include "pty/tmux_path.h"
#include "support/paths.h"
#include "support/process.h"

namespace quor::companion {

namespace fs = std::filesystem;
using http::Response;
using nlohmann::json;

namespace routes {

namespace {

bool valid_utf8(std::string_view s) { return paths::lossy_utf8(s) == s; }

std::string lower_unicode(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::uint64_t unix_millis() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string text_of(const fs::path& p) { return paths::lossy_utf8(p.native()); }

}  // namespace

fs::path server_home() {
    const char* h = std::getenv("HOME");
    if (h && valid_utf8(h)) return fs::path(h);
    return fs::path("/tmp");
}

fs::path quorfiles_dir() { return server_home() / "Quorvantis/.quorfiles"; }

Response get_token(const WebcamState& state) { return Response::json(200, json{{"token", state.token()}}); }

json list_files() {
    struct Entry {
        json value;
        std::uint64_t modified;
    };
    std::vector<Entry> entries;
    const fs::path dir = quorfiles_dir();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        std::error_code sec;
        if (!fs::is_regular_file(fs::status(p, sec))) continue;  // follows links
        std::uint64_t size = 0, modified = 0;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) {
            size = static_cast<std::uint64_t>(st.st_size);
            modified = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
        }
        json e = json::object();
        e["modified"] = modified;
        e["name"] = text_of(p.filename());
        e["path"] = text_of(p);
        e["size"] = size;
        entries.push_back({std::move(e), modified});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    json out = json::array();
    for (auto& e : entries) out.push_back(std::move(e.value));
    return out;
}

json list_folders() {
    struct Entry {
        std::string name, key;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(server_home() / "Quorvantis", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!fs::is_directory(fs::status(it->path(), sec))) continue;
        std::string name = text_of(it->path().filename());
        if (name.empty() || name[0] == '.') continue;
        entries.push_back({name, lower_unicode(name)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    json out = json::array();
    for (auto& e : entries) out.push_back(json{{"name", e.name}});
    return out;
}

std::string trim_unicode_space(const std::string& s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    int32_t b = 0, e = u.length();
    while (b < e && u_hasBinaryProperty(u.char32At(b), UCHAR_WHITE_SPACE)) b = u.moveIndex32(b, 1);
    while (e > b) {
        int32_t prev = u.moveIndex32(e, -1);
        if (!u_hasBinaryProperty(u.char32At(prev), UCHAR_WHITE_SPACE)) break;
        e = prev;
    }
    std::string out;
    u.tempSubStringBetween(b, e).toUTF8String(out);
    return out;
}

bool valid_folder_name(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        UChar32 c = u.char32At(i);
        if (c == ' ' || c == '-' || c == '_' || c == '.') continue;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
        auto t = u_charType(c);
        if (t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER) continue;
        return false;
    }
    return true;
}

Response create_folder(const json& body) {
    std::string raw;
    if (body.is_object())
        if (auto it = body.find("name"); it != body.end() && it->is_string()) raw = it->get<std::string>();
    // A name with bytes that are not UTF-8 can't be a valid name; the lossy form fails below.
    std::string name = trim_unicode_space(paths::lossy_utf8(raw));
    if (!valid_folder_name(name)) return Response::error(400, "Invalid folder name");
    std::error_code ec;
    fs::create_directories(server_home() / "Quorvantis" / name, ec);
    if (ec) return Response::error(500, ec.message());
    return Response::json(200, json{{"name", name}});
}

json list_sessions() {
    proc::Options o;
    o.argv = {pty::tmux_path_or_default()};
    for (auto& a : pty::tmux_list_sessions_args()) o.argv.push_back(std::move(a));
    json out = json::array();
    auto r = proc::run(o);
    if (!r.ok() || r->signal != 0 || r->status != 0) return out;
    std::string text = paths::lossy_utf8(r->out);
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() + 1 : nl + 1;
        line = trim_unicode_space(line);
        if (line.rfind("quor-", 0) != 0) continue;
        std::string origin = line.rfind("quor-desktop-", 0) == 0  ? "desktop"
                             : line.rfind("quor-mobile-", 0) == 0 ? "mobile"
                                                                  : "unknown";
        out.push_back(json{{"origin", origin}, {"tmuxName", line}});
    }
    return out;
}

std::string upload_name(const std::optional<std::string>& sent) {
    std::string name = paths::lossy_utf8(sent.value_or("photo.jpg"));
    // The last component, ignoring empty and "." components as a path reader does.
    std::string last;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? name.size() + 1 : slash + 1;
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (last.empty() || last == "..") return "photo.jpg";
    for (char& c : last)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    return last;
}

std::string declared_type(const std::string& name) {
    size_t dot = name.rfind('.');
    return lower_unicode(dot == std::string::npos ? name : name.substr(dot + 1));
}

bool signature_matches(const std::string& type, std::string_view c) {
    auto at = [&](size_t off, std::string_view sig) {
        return c.size() >= off + sig.size() && c.substr(off, sig.size()) == sig;
    };
    if (type == "jpg" || type == "jpeg") return at(0, "\xFF\xD8\xFF");
    if (type == "png") return at(0, "\x89PNG");
    if (type == "webp") return c.size() >= 12 && at(0, "RIFF") && at(8, "WEBP");
    if (type == "heic") return c.size() >= 12 && (at(4, "ftypheic") || at(4, "ftypmif1"));
    return false;
}

namespace {

bool allowed_type(const std::string& t) {
    return t == "jpg" || t == "jpeg" || t == "png" || t == "heic" || t == "webp";
}

// Writes the whole content to a new file; never replaces one. Removes what it made on failure.
int write_new_file(const fs::path& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return errno;
    size_t done = 0;
    int error = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && !error && errno != EINTR) error = errno;
    if (error) ::unlink(path.c_str());
    return error;
}

Response store_upload(const WebcamState& state, const std::string& name, const std::string& content) {
    const fs::path dir = quorfiles_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Response::error(500, "Failed to create directory: " + ec.message());
    // Two uploads of one name in the same millisecond: the later one takes the next free
    // millisecond instead of overwriting.
    std::uint64_t ms = unix_millis();
    fs::path path;
    std::string stored;
    for (int attempt = 0;; ++attempt, ++ms) {
        stored = std::to_string(ms) + "-" + name;
        path = dir / stored;
        int e = write_new_file(path, content);
        if (e == 0) break;
        if (e != EEXIST || attempt >= 1000)
            return Response::error(500, "Failed to save file: " + std::system_category().message(e));
    }
    const std::string path_text = text_of(path);
    std::cout << "[QuorFiles] Saved: " << path_text << "\n" << std::flush;
    if (const AppHandlePtr& app = state.app()) {
        app->emit("file-received", json{{"filename", name}, {"path", path_text}});
        app->notify("Photo Received", name + " from mobile");
    }
    return Response::json(200, json{{"filename", stored}, {"path", path_text}});
}

}  // namespace

std::shared_ptr<http::UploadRules> upload_rules(const WebcamState& state) {
    auto rules = std::make_shared<http::UploadRules>();
    rules->missing = [] { return Response::error(400, "No 'file' field in upload"); };
    rules->too_large = [] { return Response::error(413, "File exceeds 10 MB limit"); };
    rules->read_error = [] {
        return Response::error(400, "Failed to read upload: Error parsing `multipart/form-data` request");
    };
    rules->check_part = [](const http::MultipartParser::PartInfo& part) -> std::optional<Response> {
        if (!allowed_type(declared_type(upload_name(part.filename))))
            return Response::error(400, "Only image files (JPEG, PNG, HEIC, WebP) are allowed");
        return std::nullopt;
    };
    rules->store = [state](const http::Request&, const http::MultipartParser::PartInfo& part, std::string content) {
        const std::string name = upload_name(part.filename);
        if (!signature_matches(declared_type(name), content))
            return Response::error(400, "File content does not match declared image type");
        return store_upload(state, name, content);
    };
    return rules;
}

}  // namespace routes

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
    // Upload
    http::Route upload("POST", "/files/upload", Access::Upload, Exec::Blocking, BodyKind::Multipart);
    upload.upload = routes::upload_rules(state);
    r.add(std::move(upload));
    return r;
}

}  // namespace quor::companion
