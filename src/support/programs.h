#pragma once
// Where the external programs are. Defaults are the names (or fixed paths) the system runs;
// tests point entries at fakes under tests/fakes before starting any thread.
#include <string>
#include <vector>

namespace quor {

struct Programs {
    std::string pbcopy = "pbcopy";
    std::string pbpaste = "pbpaste";
    std::string screencapture = "screencapture";
    std::string caffeinate = "caffeinate";
    std::string dns_sd = "dns-sd";
    std::string pkill = "pkill";
    std::string zerotier_cli = "zerotier-cli";
    std::string xcodebuild = "xcodebuild";
    std::string xcrun = "xcrun";
    std::string plistbuddy = "/usr/libexec/PlistBuddy";
    std::string swift = "swift";
    std::string swiftc = "swiftc";
    std::string bash = "/bin/bash";
    std::string brew = "brew";  // also looked for at the known Homebrew paths
    // What this desktop offers where the macOS programs above are absent.
    std::string import = "import";
    std::string xdg_screensaver = "xdg-screensaver";
    std::string avahi_publish = "avahi-publish-service";
    // Tried in order; the first that exists wins, else "ffmpeg" from PATH.
    std::vector<std::string> ffmpeg = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"};
};

// The table, made on first use. When QUOR_PROGRAM_DIR names a folder (tests of the whole
// application), each program found there replaces its entry.
Programs& programs();

// The first candidate that exists (links followed; kind and permissions not examined), else the
// bare name "ffmpeg", which the spawner looks up in PATH.
std::string find_ffmpeg(const std::vector<std::string>& candidates);
// With the program table's candidates.
std::string find_ffmpeg();

}  // namespace quor
