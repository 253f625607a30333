#pragma once
// A temporary home for remote-build tests: the fake toolchain from tests/fakes in the program
// table, and a login profile that puts a fake xcodebuild first on the login shell's PATH (a
// login shell resets PATH from the system profile). The fakes take their behaviour from files
// under this home (see each fake's header).
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "companion/build/text.h"
#include "support/programs.h"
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

private:
    Programs saved_;
    mutable std::mutex mu_;
    std::string diag_;
};

}  // namespace quor::test
