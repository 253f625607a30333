// Finding ffmpeg and reading its AVFoundation device list.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "companion/camera/devices.h"
#include "fake_ffmpeg.h"
#include "support/programs.h"
#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace quor::companion {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The bracketed group of this prefix holds more than digits, so a line that starts with it also
// checks that the parser passes over that group to reach the index behind it.
const std::string kTag = "[AVFoundation indev @ 0x7f9a1c004a00] ";

// The index stays text: "007" keeps its zeros, and a number of twenty digits is taken as it
// stands, with no integer to overflow. A sign, a space or a digit outside ASCII such as U+0663
// disqualifies a group, and the search goes on to the next one. The name is what follows the
// deciding group, with Unicode white space trimmed from its ends, and later brackets belong to it.
// If nothing is left after trimming, the line names no device.
TEST(DeviceLine, FirstAllDigitGroupFollowedByANameDecides) {
    struct Case {
        std::string line;
        std::optional<DeviceInfo> device;
    };
    const std::vector<Case> cases = {
        {kTag + "[0] FaceTime HD Camera", DeviceInfo{"0", "FaceTime HD Camera"}},
        {"[007] Cam", DeviceInfo{"007", "Cam"}},
        {"[1a] Cam", std::nullopt},
        {"[1a] [2] Cam", DeviceInfo{"2", "Cam"}},
        {"[] [3] Cam", DeviceInfo{"3", "Cam"}},
        {"[4]", std::nullopt},
        {"[4]   \t", std::nullopt},
        {"[x] [5 Cam", std::nullopt},
        {"[6] Camera [HD]", DeviceInfo{"6", "Camera [HD]"}},
        {"[7]\u3000Cam\u00a0\u2028", DeviceInfo{"7", "Cam"}},
        {"[\u0663] Cam", std::nullopt},
        {"[ 8] Cam", std::nullopt},
        {"[-9] Cam", std::nullopt},
        {"[+9] Cam", std::nullopt},
        {"[12345678901234567890] Long", DeviceInfo{"12345678901234567890", "Long"}},
        {"", std::nullopt},
        {"no brackets at all", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_device_line(c.line), c.device) << c.line;
}

// The parser reads stdout first and then stderr, and keeps the current section between them. With
// an audio header and "[0] Mic" on stdout, "[1] Line In" on stderr still counts as audio, until
// the video header there sends "[2] Cam" to the other list.
TEST(DeviceListing, SectionsFollowTheHeadersAcrossBothStreams) {
    const std::string video = kTag + "AVFoundation video devices:\n";
    const std::string audio = kTag + "AVFoundation audio devices:\n";
    struct Case {
        const char* name;
        std::string out, err;
        DeviceList list;
    };
    // In the case with "[9] Out" stdout ends without a newline, yet two devices are expected. Text
    // glued together across the streams would read "[9] Out[8] Err" and give one device with a
    // wrong name.
    const std::vector<Case> cases = {
        {"the usual listing on stderr",
         "",
         video + kTag + "[0] Built-in Camera\n" + kTag + "[1] Capture screen 0\n" + audio + kTag + "[0] Mic\n" +
             ": Input/output error\n",
         {{{"0", "Built-in Camera"}, {"1", "Capture screen 0"}}, {{"0", "Mic"}}}},
        {"devices before any header are video",
         "[3] Early\n",
         video + "[4] Late\n",
         {{{"3", "Early"}, {"4", "Late"}}, {}}},
        {"the section carries over from stdout into stderr",
         audio + "[0] Mic\n",
         "[1] Line In\n" + video + "[2] Cam\n",
         {{{"2", "Cam"}}, {{"0", "Mic"}, {"1", "Line In"}}}},
        {"stdout's devices come first within a section",
         video + "[9] Out",
         "[8] Err",
         {{{"9", "Out"}, {"8", "Err"}}, {}}},
        {"a header line is never a device, and video wins when both are named",
         kTag + "[5] AVFoundation audio devices and AVFoundation video devices\n[6] Cam\n",
         "",
         {{{"6", "Cam"}}, {}}},
        {"carriage returns", "", audio + "[0] Mic\r\n[1] Line\r", {{}, {{"0", "Mic"}, {"1", "Line"}}}},
        {"a device listed twice stays twice", "", "[0] Cam\n[0] Cam\n", {{{"0", "Cam"}, {"0", "Cam"}}, {}}},
        {"bad UTF-8 in a name", "", "[0] Cam\xff\n", {{{"0", "Cam\uFFFD"}}, {}}},
        {"nothing at all", "", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_device_listing(c.out, c.err), c.list) << c.name;
}

// The dumped text is compared, so the order of the keys counts: one form puts video before audio
// and index before name, the other sorts the keys by name. Empty lists must appear as [] and not
// be left out.
TEST(DeviceListing, JsonFormsOfTheRouteAndTheCommand) {
    const DeviceList list{{{"0", "Cam"}}, {{"1", "Mic"}}};
    EXPECT_EQ(device_list_json(list).dump(),
              R"({"videoDevices":[{"index":"0","name":"Cam"}],"audioDevices":[{"index":"1","name":"Mic"}]})");
    EXPECT_EQ(device_list_sorted_json(list).dump(),
              R"({"audioDevices":[{"index":"1","name":"Mic"}],"videoDevices":[{"index":"0","name":"Cam"}]})");
    EXPECT_EQ(device_list_json({}).dump(), R"({"videoDevices":[],"audioDevices":[]})");
}

TEST(FindFfmpeg, FirstExistingCandidateElseTheBareName) {
    test::TempDir d;
    const fs::path file = d.path() / "ffmpeg", link = d.path() / "link", dangling = d.path() / "dangling";
    test::write_file(file, "");
    ::chmod(file.c_str(), 0600);  // permissions are not looked at
    fs::create_symlink(file, link);
    fs::create_symlink(d.path() / "gone", dangling);
    const std::string missing = (d.path() / "missing").string();
    // The dangling link is passed over because its target doesn't exist. The working link wins
    // over the file behind it by coming first, and it is returned as given, not resolved to its
    // target.
    EXPECT_EQ(find_ffmpeg({missing, dangling.string(), link.string(), file.string()}), link.string());
    EXPECT_EQ(find_ffmpeg({missing, d.path().string()}), d.path().string()) << "nor is the kind of file";
    EXPECT_EQ(find_ffmpeg({missing, dangling.string()}), "ffmpeg");
    EXPECT_EQ(find_ffmpeg({}), "ffmpeg");
}

// The fake's constructor makes its link the sole ffmpeg candidate, so list_devices() runs it
// without being told a path.
TEST(ListDevices, RunsTheListingAndParsesWhateverItPrinted) {
    test::FakeFfmpeg fake;
    auto list = list_devices();
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, (DeviceList{{{"0", "Built-in Camera"}, {"1", "Capture screen 0"}},
                                 {{"0", "Built-in Microphone"}, {"1", "USB Audio [Studio]"}}}))
        << "parsed although the listing exits with status 1";
    // This is checked before the second listing below, which would add another record to the log.
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0], (std::vector<std::string>{"-f", "avfoundation", "-list_devices", "true", "-i", ""}));

    // The listing on stderr is now blank, so the device can come from stdout alone. No header
    // precedes it, which puts it among the video devices.
    fake.set_listing("", "[2] On stdout\n");
    list = list_devices();
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (DeviceList{{{"2", "On stdout"}}, {}}));
}

// A made-up /dev: the nodes and what each answers to the capability query.
class TableNodes : public platform::VideoNodes {
public:
    struct Node {
        std::string path;
        // Empty for a node that is listed but gives no answer.
        std::optional<platform::VideoNodeInfo> info;
    };
    explicit TableNodes(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}
    // Paths come out in the table's order, unsorted, so any order in the device list is the work
    // of v4l2_device_list().
    std::vector<std::string> paths() const override {
        std::vector<std::string> out;
        for (const auto& n : nodes_) out.push_back(n.path);
        return out;
    }
    // A path that isn't in the table gets the same empty answer as a node without info.
    std::optional<platform::VideoNodeInfo> query(const std::string& path) const override {
        for (const auto& n : nodes_)
            if (n.path == path) return n.info;
        return std::nullopt;
    }

private:
    std::vector<Node> nodes_;
};

// A node counts when its capture bit is set, whatever other bits go with it: 0x04000001 passes,
// while the metadata and output nodes drop out. The order is by number, giving 2, 6, 7, 10, where
// sorting the paths as text would put video10 first. Names are trimmed and repaired to valid
// UTF-8, and an empty one becomes "Video device 6" from the node's number.
TEST(Video4Linux, CaptureNodesByNumberWithTheDriversNames) {
    constexpr std::uint32_t kCapture = 0x00000001, kMeta = 0x00800000, kOutput = 0x00000002;
    const TableNodes nodes({
        {"/dev/video10", platform::VideoNodeInfo{"USB Camera: HD", kCapture | 0x04000000}},
        {"/dev/video3", platform::VideoNodeInfo{"USB Camera: HD", kMeta}},  // its metadata node
        {"/dev/video2", platform::VideoNodeInfo{"  Integrated Webcam \n", kCapture}},
        {"/dev/video4", platform::VideoNodeInfo{"Loopback out", kOutput}},
        {"/dev/video5", std::nullopt},  // gone, or can't be asked
        {"/dev/video-ir", platform::VideoNodeInfo{"named, not numbered", kCapture}},
        {"/dev/video6", platform::VideoNodeInfo{"", kCapture}},
        {"/dev/video7", platform::VideoNodeInfo{"Cam\xff", kCapture}},
    });
    const DeviceList list = v4l2_device_list(nodes);
    EXPECT_EQ(list.video,
              (std::vector<DeviceInfo>{
                  {"2", "Integrated Webcam"}, {"6", "Video device 6"}, {"7", "Cam\uFFFD"}, {"10", "USB Camera: HD"}}));
    EXPECT_TRUE(list.audio.empty());
    // The first 59 bytes reach just past the first device to the opening brace of the second,
    // enough to pin the layout without spelling out the whole list.
    EXPECT_EQ(device_list_json(list).dump().substr(0, 59),
              R"({"videoDevices":[{"index":"2","name":"Integrated Webcam"},{)");
    EXPECT_EQ(device_list_json(list)["audioDevices"], nlohmann::ordered_json::array());
    EXPECT_TRUE(v4l2_device_list(TableNodes({})).video.empty());
}

// Looking for ffmpeg checks existence alone, so the folder is accepted there and the failure comes
// from trying to execute it.
TEST(ListDevices, AProgramThatCannotRunIsAnError) {
    test::TempDir d;
    programs().ffmpeg = {d.path().string()};  // exists, but is a folder
    auto list = list_devices();
    // The default candidates are put back before the assertions, since a failed ASSERT returns at
    // once and would leave the folder in the table for later tests.
    programs().ffmpeg = Programs().ffmpeg;
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "Failed to run ffmpeg: Permission denied");
}

}  // namespace
}  // namespace quor::companion
