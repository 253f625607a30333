/*
 * Reads the workspace folder and the received-files folder from disk and turns their entries into
 * records, which the to_json overloads write as JSON objects. Both listings take the same path:
 * open the folder, sort out each entry by its kind with followed_kind, collect it, then order the
 * result with a stable sort. Creating a project passes the name through folder_name_allowed before
 * it is joined to the workspace path. Nothing is kept between calls, so each listing shows the
 * folder as it is read at that moment.
 */
#include "commands/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "support/paths.h"
#include "support/text.h"

namespace quor::commands {

namespace fs = std::filesystem;

void to_json(nlohmann::json& j, const ProjectFolderInfo& f) { j = {{"name", f.name}, {"path", f.path}}; }
void to_json(nlohmann::json& j, const ReceivedFileInfo& f) {
    j = {{"modified", f.modified}, {"name", f.name}, {"path", f.path}, {"size", f.size}};
}

namespace {

// unique_ptr calls this for a non-null pointer only, so a failed opendir never reaches closedir.
struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

Dir open_dir(const fs::path& p) { return Dir(opendir(p.c_str())); }

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The kind of what an entry names, links followed. The folder read usually tells it; only
// links and file systems that don't say cost a stat.
mode_t followed_kind(int dir_fd, const dirent* e) {
    switch (e->d_type) {
        case DT_DIR:
            return S_IFDIR;
        case DT_REG:
            return S_IFREG;
        case DT_LNK:
        case DT_UNKNOWN: {
            // Flags of 0 make fstatat follow the link, so a link to a folder counts as a folder. A
            // dangling link fails here and gives 0, which matches neither kind, and both listings
            // then leave it out.
            struct stat st {};
            if (fstatat(dir_fd, e->d_name, &st, 0) != 0) return 0;
            return st.st_mode & S_IFMT;
        }
        default:
            return 0;
    }
}

std::string text_of(const fs::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace

bool folder_name_allowed(std::string_view name) {
    // The empty test must come first, because front() on an empty view is undefined. The dot needs
    // its own test since '.' is in the accepted set: "my-app 2.0" passes, ".git" fails on its
    // first character and "a/b" on the slash.
    return !name.empty() && name.front() != '.' && text::letters_digits_or(name, " -._");
}

std::vector<ProjectFolderInfo> list_project_folders() {
    const fs::path root = paths::workspace_root();
    std::error_code ignored;
    // A failure here is left to open_dir below, which then leads to an empty list.
    fs::create_directories(root, ignored);

    struct Entry {
        std::string key;
        ProjectFolderInfo info;
    };
    std::vector<Entry> entries;
    Dir dir = open_dir(root);
    if (!dir) return {};
    // The descriptor belongs to the DIR and closes with it, so it must not be closed separately.
    const int fd = dirfd(dir.get());
    while (const dirent* e = readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;  // hidden, and "." and ".."
        if (followed_kind(fd, e) != S_IFDIR) continue;
        std::string name = text::lossy_utf8(e->d_name);
        std::string key = text::unicode_lower(name);
        // The key was made from the name before the name is moved away. The path is joined from
        // the raw bytes of the entry, not from the converted name.
        entries.push_back({std::move(key), {std::move(name), text_of(root / e->d_name)}});
    }
    // Byte order of UTF-8 is code-point order; equal forms keep the folder's own order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::vector<ProjectFolderInfo> out;
    out.reserve(entries.size());
    for (auto& e : entries) out.push_back(std::move(e.info));
    return out;
}

Result<std::string> create_project_folder(const std::string& name) {
    if (!folder_name_allowed(name)) return err("Invalid folder name");
    const auto home = paths::workspace_home();
    if (!home) return err("Cannot determine home directory");
    const fs::path folder = *home / "Quorvantis" / name;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A folder that already exists sets no error, so asking for it again returns its path as a
    // success.
    if (ec) return err("Failed to create folder: " + ec.message());
    return text_of(folder);
}

std::vector<ReceivedFileInfo> list_quorfiles() {
    const fs::path folder = paths::received_dir();
    std::vector<ReceivedFileInfo> out;
    Dir dir = open_dir(folder);
    if (!dir) return out;
    const int fd = dirfd(dir.get());
    while (const dirent* e = readdir(dir.get())) {
        if (is_dot_or_dotdot(e->d_name)) continue;
        if (followed_kind(fd, e) != S_IFREG) continue;
        ReceivedFileInfo f;
        f.name = text::lossy_utf8(e->d_name);
        f.path = text_of(folder / e->d_name);
        // The entry's own metadata: a link tells its own size and time, not its target's.
        struct stat st {};
        // When this read fails, size and time stay 0; the file is still listed, after those with a
        // known time.
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            f.size = static_cast<std::uint64_t>(st.st_size);
            // The time is signed, and casting one before 1970 would wrap to a huge value: -1 would
            // become 18446744073709551615 and sort as the newest.
            f.modified = st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0;
        }
        out.push_back(std::move(f));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ReceivedFileInfo& a, const ReceivedFileInfo& b) { return a.modified > b.modified; });
    return out;
}

}  // namespace quor::commands
