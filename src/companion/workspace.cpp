#include "companion/workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "pty/tmux.h"
#include "pty/tmux_path.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/runtime.h"

namespace quor::companion::routes {

namespace fs = std::filesystem;
using http::Response;
using nlohmann::json;

namespace {

bool valid_utf8(std::string_view s) { return paths::lossy_utf8(s) == s; }

std::string text_of(const fs::path& p) { return paths::lossy_utf8(p.native()); }

}  // namespace

std::string lower_unicode(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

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

std::shared_ptr<http::SingleFlight<json>> sessions_flight() {
    return std::make_shared<http::SingleFlight<json>>(
        list_sessions, [](std::function<void()> job) { rt::spawn_blocking(std::move(job)); }, json::array());
}

}  // namespace quor::companion::routes
