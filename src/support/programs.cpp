/*
 * Builds one process-wide table of program names and paths on first use, with entries replaced by
 * files found in an optional folder from the environment, and picks an ffmpeg from that table's
 * candidates.
 */
#include "support/programs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace quor {

namespace {

Programs make_programs() {
    Programs p;
    const char* dir = std::getenv("QUOR_PROGRAM_DIR");
    if (!dir || !*dir) return p;
    const std::filesystem::path folder(dir);
    auto use = [&](std::string& entry, const char* name) {
        std::error_code ec;
        // The error_code overload keeps exists() from throwing; a file that can't be checked
        // leaves the default entry as it was.
        if (std::filesystem::exists(folder / name, ec)) entry = (folder / name).string();
    };
    use(p.pbcopy, "pbcopy");
    use(p.pbpaste, "pbpaste");
    use(p.screencapture, "screencapture");
    use(p.caffeinate, "caffeinate");
    use(p.dns_sd, "dns-sd");
    use(p.pkill, "pkill");
    use(p.zerotier_cli, "zerotier-cli");
    use(p.xcodebuild, "xcodebuild");
    use(p.xcrun, "xcrun");
    use(p.plistbuddy, "PlistBuddy");
    use(p.swift, "swift");
    use(p.swiftc, "swiftc");
    use(p.brew, "brew");
    std::error_code ec;
    // The whole candidate list gives way to one path, so find_ffmpeg() no longer considers the
    // default locations.
    if (std::filesystem::exists(folder / "ffmpeg", ec)) p.ffmpeg = {(folder / "ffmpeg").string()};
    return p;
}

}  // namespace

Programs& programs() {
    // Never destroyed: threads let go (a probe, a lookup) may still read it while the process exits.
    static Programs& p = *new Programs(make_programs());
    return p;
}

std::string find_ffmpeg(const std::vector<std::string>& candidates) {
    for (const std::string& c : candidates) {
        struct stat st {};
        if (::stat(c.c_str(), &st) == 0) return c;
    }
    return "ffmpeg";
}

std::string find_ffmpeg() { return find_ffmpeg(programs().ffmpeg); }

}  // namespace quor
