#include "companion/workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "pty/tmux.h"
#include "pty/tmux_path.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/process.h"
#include "support/runtime.h"

namespace quor::companion::routes {

namespace fs = std::filesystem;
using http::Response;
using nlohmann::json;

namespace {

std::string text_of(const fs::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace

Response get_token(const WebcamState& state) { return Response::json(200, json{{"token", state.token()}}); }

json list_files() {
    struct Entry {
        json value;
        std::uint64_t modified;
    };
    std::vector<Entry> entries;
    const fs::path dir = paths::received_dir();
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
    fs::directory_iterator it(paths::workspace_root(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!fs::is_directory(fs::status(it->path(), sec))) continue;
        std::string name = text_of(it->path().filename());
        if (name.empty() || name[0] == '.') continue;
        entries.push_back({name, text::unicode_lower(name)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    json out = json::array();
    for (auto& e : entries) out.push_back(json{{"name", e.name}});
    return out;
}

bool valid_folder_name(const std::string& name) {
    return !name.empty() && name[0] != '.' && text::letters_digits_or(name, " -_.");
}

Response create_folder(const json& body) {
    std::string raw;
    if (body.is_object())
        if (auto it = body.find("name"); it != body.end() && it->is_string()) raw = it->get<std::string>();
    // A name with bytes that are not UTF-8 can't be a valid name; the lossy form fails below.
    std::string name(text::trim(text::lossy_utf8(raw)));
    if (!valid_folder_name(name)) return Response::error(400, "Invalid folder name");
    std::error_code ec;
    fs::create_directories(paths::workspace_root() / name, ec);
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
    for (const std::string& line : pty::collect_session_names(r->out)) {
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
