#include "commands/finder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "support/paths.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/text.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

#ifdef __APPLE__
constexpr const char* kWorkflow = "Library/Services/Open in Quorvantis.workflow";
#endif
constexpr const char* kInstaller = "assets/install-finder-action.sh";

// The whole file, when `path` is a regular file of this user (a link is not followed).
std::optional<std::string> read_own_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        std::string bytes;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) bytes.append(buf, static_cast<size_t>(n));
        if (n == 0) out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

// Moves the signal file into a fresh folder of our own and reads it there, so a request the
// quick action writes meanwhile is left for the next poll rather than removed unread.
std::optional<std::string> take(const fs::path& signal) {
    std::string folder = signal.string() + ".XXXXXX";
    if (!::mkdtemp(folder.data())) return std::nullopt;
    const fs::path taken = fs::path(folder) / "request";
    std::optional<std::string> bytes;
    if (::rename(signal.c_str(), taken.c_str()) == 0) {
        bytes = read_own_file(taken);
        ::unlink(taken.c_str());
    }
    ::rmdir(folder.c_str());
    return bytes;
}

}  // namespace

fs::path quick_action_marker(const fs::path& home) {
#ifdef __APPLE__
    return home / kWorkflow;
#else
    // The file manager's script is the whole action here, so its presence means installed.
    fs::path data = home / ".local/share";
    if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') data = d;
    return data / "nautilus/scripts/Open in Quorvantis";
#endif
}

std::optional<fs::path> finder_installer_to_run(const std::optional<fs::path>& home, const fs::path& resource_dir) {
    std::error_code ec;
    if (home && fs::exists(fs::symlink_status(quick_action_marker(*home), ec))) return std::nullopt;
    if (resource_dir.empty()) return std::nullopt;
    const fs::path script = resource_dir / kInstaller;
    if (!fs::exists(fs::symlink_status(script, ec))) return std::nullopt;
    return script;
}

bool install_finder_action(const AppHandle& app, const rt::Starter& start) {
    auto script = finder_installer_to_run(paths::home(), app.resource_dir());
    if (!script) return false;
    start([s = *script] { run_finder_installer(s); });
    return true;
}

void run_finder_installer(const fs::path& script) {
    proc::Options o;
    o.argv = {programs().bash, script.string()};
    o.stdout_mode = proc::Options::Out::Null;
    o.stderr_mode = proc::Options::Out::Null;
    (void)proc::run(o);
}

fs::path open_folder_signal_path() {
    const char* user = std::getenv("USER");
    return fs::path("/tmp") /
           ("quorvantis-open-folder-" + std::string(user && text::valid_utf8(user) ? user : "default"));
}

std::optional<std::string> consume_open_folder_signal() {
    const fs::path signal = open_folder_signal_path();
    // The file lies in a folder every user may write: only a plain file of our own is a request.
    struct stat st {};
    if (::lstat(signal.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    // A file that is not text stays where it is, for the quick action to replace.
    auto first = read_own_file(signal);
    if (!first || !text::valid_utf8(*first)) return std::nullopt;
    auto bytes = take(signal);
    if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
    const std::string folder(text::trim(*bytes));
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

void watch_open_folder_signal(AppHandlePtr app, std::stop_token stop, std::chrono::milliseconds first,
                              std::chrono::milliseconds every) {
    std::mutex mu;
    std::condition_variable_any cv;
    // Sleeps for `d`; false once a stop has been requested.
    auto pause = [&](std::chrono::milliseconds d) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, d, [] { return false; });
        return !stop.stop_requested();
    };
    if (!pause(first)) return;
    do {
        if (auto folder = consume_open_folder_signal()) app->emit("open-folder", *folder);
    } while (pause(every));
}

}  // namespace quor
