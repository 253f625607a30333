#pragma once
// The fake ffmpeg (tests/fakes/ffmpeg) behind a link in a test's own folder, made the program
// table's only candidate. Each run of it is logged beside the link.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/camera/capture.h"
#include "support/programs.h"
#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace quor::test {

class FakeFfmpeg {
public:
    FakeFfmpeg() {
        std::filesystem::create_symlink(std::filesystem::path(QUOR_FAKES_DIR) / "ffmpeg", link_);
        programs().ffmpeg = {link_.string()};
    }
    ~FakeFfmpeg() { programs().ffmpeg = Programs().ffmpeg; }

    const std::filesystem::path& path() const { return link_; }
    // Makes it an ffmpeg with Video4Linux instead of AVFoundation; call before anything runs it
    // (the capture input is asked once per program).
    void as_v4l2() const { write_file(dir_.path() / "ffmpeg.v4l2", ""); }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // The argument lists of every run so far, oldest first. A run counts once its record is
    // complete: the fake writes it line by line, so a reader may catch it half written.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::vector<std::string> run;
        const std::string log = read_file(dir_.path() / "ffmpeg.calls");
        std::size_t at = 0;
        while (at < log.size()) {
            std::size_t nl = log.find('\n', at);
            if (nl == std::string::npos) break;  // a line still being written
            const std::string line = log.substr(at, nl - at);
            at = nl + 1;
            if (line.rfind("pid=", 0) == 0) run.clear();
            else if (line.rfind("arg=", 0) == 0) run.push_back(line.substr(4));
            else if (line == "end") out.push_back(std::move(run)), run.clear();
        }
        return out;
    }
    // Runs that started a capture (not device listings).
    int captures() const {
        int n = 0;
        for (const auto& c : calls())
            if (c.size() == 16) ++n;
        return n;
    }
    // Replaces the device list the fake prints on stderr; `out` adds text on stdout.
    void set_listing(const std::string& err, const std::string& out = "") const {
        write_file(dir_.path() / "ffmpeg.devices", err);
        if (!out.empty()) write_file(dir_.path() / "ffmpeg.devices-stdout", out);
    }

private:
    TempDir dir_;
    std::filesystem::path link_ = dir_.path() / "ffmpeg";
};

// A camera with the fake behind it: its own HOME, a state with `token` and capture settings of
// device 0, 640x480 at 15 fps. A capture still running is stopped after each test.
class CameraTest : public ::testing::Test {
protected:
    explicit CameraTest(std::string token)
        : state(companion::CompanionState::create_for_test(std::move(token),
                                                           companion::WebcamSettings{"0", "0", "640x480", 15})) {}
    void TearDown() override { companion::stop_streaming(state); }

    TempHome home;
    FakeFfmpeg fake;
    companion::CompanionState state;
};

}  // namespace quor::test
