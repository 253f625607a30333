#pragma once
// A temporary home for remote-build tests: the fake toolchain from tests/fakes in the program
// table, and a login profile that puts a fake xcodebuild first on the login shell's PATH (a
// login shell resets PATH from the system profile). The fakes take their behaviour from files
// under this home (see each fake's header).
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "companion/build/text.h"
#include "support/programs.h"
#include "testlib/eventually.h"
#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace quor::test {

class BuildHome : public TempHome {
public:
    BuildHome() {
        namespace fs = std::filesystem;
        fs::create_directories(path() / "bin");
        fs::create_symlink(fs::path(QUOR_FAKES_DIR) / "xcodebuild", path() / "bin/xcodebuild");
        write_file(path() / ".bash_profile", "export PATH=\"$HOME/bin:$PATH\"\n");
        saved_ = programs();
        programs().xcodebuild = std::string(QUOR_FAKES_DIR) + "/xcodebuild";
        programs().xcrun = std::string(QUOR_FAKES_DIR) + "/xcrun";
        programs().plistbuddy = std::string(QUOR_FAKES_DIR) + "/PlistBuddy";
        companion::build::set_diag_sink([this](const std::string& line) {
            std::lock_guard lock(mu_);
            diag_ += line;
        });
    }
    ~BuildHome() {
        companion::build::set_diag_sink({});
        programs() = saved_;
    }

    // A file that steers a fake: "fake-xcodebuild/mode", "fake-xcrun/devices", ...
    void set(const std::string& name, const std::string& content = "") { write_file(path() / name, content); }
    std::string read(const std::string& name) const { return read_file(path() / name); }

    // A folder holding an Xcode project, made under this home.
    std::string project_folder(const std::string& name = "app") const {
        std::filesystem::create_directories(path() / name / "App.xcodeproj");
        return (path() / name).string();
    }

    std::string products() const {
        return (path() / "Library/Caches/quorvantis-build/Build/Products/Debug-iphoneos").string();
    }

    // Everything written as build diagnostics so far.
    std::string diag() const {
        std::lock_guard lock(mu_);
        return diag_;
    }

    // The detection tools started so far: the process ids the fakes recorded, in "list.pids".
    std::vector<int> detections() const {
        std::vector<int> pids;
        for (const char* fake : {"fake-xcodebuild", "fake-xcrun"}) {
            std::istringstream lines(read_file(path() / fake / "list.pids"));
            for (std::string line; std::getline(lines, line) && !lines.eof();) pids.push_back(std::stoi(line));
        }
        return pids;
    }
    // How many of them run now.
    std::size_t detections_running() const {
        const std::vector<int> pids = detections();
        return std::size_t(std::count_if(pids.begin(), pids.end(), process_running));
    }

private:
    Programs saved_;
    mutable std::mutex mu_;
    std::string diag_;
};

// The most detection tools that ran at once while it watched.
class DetectionWatch {
public:
    explicit DetectionWatch(const BuildHome& home)
        : thread_([this, &home] {
              while (!stop_) {
                  most_ = std::max(most_.load(), home.detections_running());
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~DetectionWatch() {
        stop_ = true;
        thread_.join();
    }
    std::size_t most() const { return most_; }

private:
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> most_ = 0;
    std::thread thread_;
};

}  // namespace quor::test
