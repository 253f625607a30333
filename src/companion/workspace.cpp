#include "companion/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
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

Response get_token(const CompanionState& state) { return Response::json(200, json{{"token", state.token()}}); }

namespace {

struct Status {
    bool regular = false;        // following a link
    std::uint64_t size = 0;      // the entry's own (a link's own size)
    std::uint64_t modified = 0;  // the entry's own, whole seconds; 0 before the epoch
};

// One lstat for a plain file (the usual case), a stat as well only for a link.
std::optional<Status> status_at(int dir, const char* name, unsigned char type) {
    if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) return std::nullopt;
    Status s;
    struct stat own {};
    const bool have_own = ::fstatat(dir, name, &own, AT_SYMLINK_NOFOLLOW) == 0;
    if (have_own && !S_ISLNK(own.st_mode)) {
        s.regular = S_ISREG(own.st_mode);
    } else {
        struct stat target {};
        s.regular = ::fstatat(dir, name, &target, 0) == 0 && S_ISREG(target.st_mode);
    }
    if (!s.regular) return std::nullopt;
    if (have_own) {
        s.size = static_cast<std::uint64_t>(own.st_size);
        s.modified = own.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(own.st_mtim.tv_sec) : 0;
    }
    return s;
}

}  // namespace

json list_files() {
    struct Entry {
        std::string name;
        Status status;
    };
    std::vector<Entry> entries;
    const fs::path dir = paths::received_dir();
    if (DIR* d = ::opendir(dir.c_str())) {
        const int fd = ::dirfd(d);
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (auto st = status_at(fd, e->d_name, e->d_type)) entries.push_back({e->d_name, *st});
        }
        ::closedir(d);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.status.modified > b.status.modified; });
    json out = json::array();
    for (auto& e : entries) {
        json item = json::object();
        item["modified"] = e.status.modified;
        item["name"] = text::lossy_utf8(e.name);
        item["path"] = text_of(dir / e.name);
        item["size"] = e.status.size;
        out.push_back(std::move(item));
    }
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

SharedAnswers::Run sessions_run() {
    return [](SharedAnswers::Finish finish, std::stop_token) {
        rt::spawn_blocking([finish] { finish(Response::json(200, list_sessions())); });
    };
}

namespace {

// A folder's own entry as it stood before its listing was read. An entry added, removed or
// renamed inside changes its modification time; a file rewritten in place does not.
struct FolderStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::chrono::nanoseconds modified{}, changed{};
    bool operator==(const FolderStamp&) const = default;
};

std::chrono::nanoseconds since_epoch(const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

FolderStamp stamp_of(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, since_epoch(st.st_mtim), since_epoch(st.st_ctim)};
}

// The file system stamps times from a clock that runs a little behind the system's and ticks
// coarsely: a change made within this of reading the stamp may leave it as it was. A stamp older
// than this moves with the next change, the server's own (a folder made, an upload stored)
// included, so those need no counting of their own.
constexpr std::chrono::seconds kStampSlack{1};

}  // namespace

SharedAnswers::Run listing_run(std::function<fs::path()> folder, std::function<json()> list,
                               std::shared_ptr<http::WorkPool> pool) {
    struct Made {
        std::shared_ptr<const std::string> body;
        FolderStamp stamp;
        std::chrono::steady_clock::time_point at;
        bool reusable = false;
    };
    auto made = std::make_shared<Made>();
    auto make = [made, folder = std::move(folder), list = std::move(list)] {
        const auto now = std::chrono::steady_clock::now();
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        const FolderStamp stamp = stamp_of(folder());
        if (!made->body || !made->reusable || made->stamp != stamp || now - made->at >= kListingMaxAge) {
            auto body = http::dump_json(list());
            if (!made->body || *made->body != body) made->body = std::make_shared<const std::string>(std::move(body));
            made->stamp = stamp;
            made->at = now;
            // A stamp that recent may not show a change made while the listing was read.
            made->reusable = !stamp.exists || stamp.modified < wall - kStampSlack;
        }
        Response r;
        r.headers.set("content-type", "application/json");
        r.shared_body = made->body;
        return r;
    };
    return [make = std::move(make), pool = std::move(pool)](SharedAnswers::Finish finish, std::stop_token cancel) {
        // A job whose askers are all gone returns at once, dropping `finish` unanswered.
        std::function<void()> job = [make, finish, cancel] {
            if (!cancel.stop_requested()) finish(make());
        };
        if (!pool->post(std::move(job), cancel)) finish(http::server_busy());
    };
}

}  // namespace quor::companion::routes
