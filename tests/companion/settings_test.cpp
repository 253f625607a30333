/*
 * Checks how webcam settings are loaded from and saved to a JSON file in a folder under the user's
 * home. Tests that touch the disk first create a TempHome, because the settings path is worked out
 * from the home in force. Loading is expected to be all or nothing: input it can't accept gives
 * the plain defaults and no error. Saving goes through a temp file that is renamed over the real
 * one, and a failure returns a message that begins with the step that failed.
 */
#include "companion/settings.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace quor::companion {
namespace {

using quor::test::read_file;
using quor::test::write_file;

namespace fs = std::filesystem;

// Dereferences settings_dir() unchecked, so call it only while a TempHome is alive. The path is
// asked for on each call because some tests go through several homes.
fs::path settings_file() { return *settings_dir() / "settings.json"; }

// Arguments go by position: video device, audio device, resolution, framerate. The first three are
// all strings, so swapping them still compiles.
WebcamSettings make(std::string v, std::string a, std::string r, std::uint32_t f) {
    return {std::move(v), std::move(a), std::move(r), f};
}

TEST(WebcamSettings, DefaultsAndSortedJsonForm) {
    const WebcamSettings d;
    EXPECT_EQ(d, make("0", "0", "1280x720", 30));
    EXPECT_EQ(default_resolution(), "1280x720");
    // This form has its keys in alphabetical order, unlike the saved file, which starts with
    // video_device and ends with framerate.
    EXPECT_EQ(settings_json(d).dump(),
              R"({"audio_device":"0","framerate":30,"resolution":"1280x720","video_device":"0"})");
}

TEST(WebcamSettings, SettingsDirIsUnderHome) {
    test::TempHome home;
    EXPECT_EQ(*settings_dir(), home.path() / ".pelko-webcam");
}

TEST(WebcamSettings, MissingFileGivesDefaultsAndCreatesNothing) {
    test::TempHome home;
    EXPECT_EQ(load_settings(), WebcamSettings{});
    // Loading only reads: it must not leave an empty settings folder behind.
    EXPECT_FALSE(fs::exists(home.path() / ".pelko-webcam"));
}

// One input file and the settings expected from it; the name appears in the failure message, since
// all cases share one loop.
struct LoadCase {
    const char* name;
    std::string text;
    WebcamSettings want;
};

// Accepted input is an object with any subset of the keys, or an array read by position; what is
// left out keeps its default, so ["5","6"] gives 5, 6, 1280x720 and 30. One bad part rejects the
// whole file: 4294967295 fits the 32-bit framerate, but 4294967296 also discards the valid "9x9"
// beside it.
TEST(WebcamSettings, LoadTable) {
    const WebcamSettings D;
    // Error cases carry a valid key beside the bad one: a partial read would show there.
    const LoadCase cases[] = {
        {"only framerate", R"({"framerate":60})", make("0", "0", "1280x720", 60)},
        {"all four", R"({"video_device":"2","audio_device":"1","resolution":"640x480","framerate":15})",
         make("2", "1", "640x480", 15)},
        {"unknown key with nested array is skipped", R"({"video_device":"3","extra":[[1,{"a":null}],2]})",
         make("3", "0", "1280x720", 30)},
        {"repeated key inside a skipped value is not the record's", R"({"x":{"a":1,"a":2},"resolution":"320x240"})",
         make("0", "0", "320x240", 30)},
        {"keys are case-sensitive", R"({"Framerate":5,"resolution":"1x1"})", make("0", "0", "1x1", 30)},
        {"whitespace around the value", " \t\r\n{\"audio_device\":\"4\"}\n\r\t ", make("0", "4", "1280x720", 30)},
        {"largest framerate", R"({"framerate":4294967295})", make("0", "0", "1280x720", 4294967295u)},
        {"array of two strings", R"(["5","6"])", make("5", "6", "1280x720", 30)},
        {"array of four", R"(["5","6","800x600",24])", make("5", "6", "800x600", 24)},
        {"empty object", "{}", D},
        {"framerate as string of digits", R"({"framerate":"60","resolution":"9x9"})", D},
        {"framerate with fraction", R"({"framerate":60.5,"resolution":"9x9"})", D},
        {"framerate with exponent", R"({"framerate":6e1,"resolution":"9x9"})", D},
        {"framerate written 60.0", R"({"framerate":60.0,"resolution":"9x9"})", D},
        {"negative framerate", R"({"framerate":-1,"resolution":"9x9"})", D},
        {"framerate over 32 bits", R"({"framerate":4294967296,"resolution":"9x9"})", D},
        {"null framerate", R"({"framerate":null,"resolution":"9x9"})", D},
        {"number for a text field", R"({"video_device":1,"resolution":"9x9"})", D},
        {"null text field", R"({"audio_device":null,"resolution":"9x9"})", D},
        {"repeated key", R"({"video_device":"1","resolution":"9x9","video_device":"2"})", D},
        {"repeated unknown key", R"({"x":1,"resolution":"9x9","x":2})", D},
        {"empty file", "", D},
        {"only whitespace", "  \n", D},
        {"text after the closing brace", R"({"resolution":"9x9"} x)", D},
        {"two objects", R"({"resolution":"9x9"}{})", D},
        {"comment", "// c\n{\"resolution\":\"9x9\"}", D},
        {"not UTF-8", "{\"resolution\":\"9\xffx9\"}", D},
        {"byte-order mark", "\xEF\xBB\xBF{\"resolution\":\"9x9\"}", D},
        {"truncated", R"({"resolution":"9x9")", D},
        {"array with a fifth element", R"(["5","6","800x600",24,"more"])", D},
        {"array with a wrong type", R"(["5",6])", D},
        {"top-level string", R"("9x9")", D},
        {"top-level number", "30", D},
        {"top-level true", "true", D},
        {"top-level null", "null", D},
        {"garbage", "\x01\x02garbage", D},
    };
    for (const auto& c : cases) {
        // A new home for each case, so no file from the previous case can affect the result.
        test::TempHome home;
        // The settings folder does not exist yet in a new home, so this relies on write_file to
        // create it.
        write_file(settings_file(), c.text);
        EXPECT_EQ(load_settings(), c.want) << c.name;
        EXPECT_EQ(read_file(settings_file()), c.text) << c.name << ": the file must be left untouched";
    }
}

TEST(WebcamSettings, UnreadableFileGivesDefaults) {
    test::TempHome home;
    fs::create_directories(settings_file());  // a folder where the file should be
    EXPECT_EQ(load_settings(), WebcamSettings{});
    // The folder has to go first, as a symlink can't be created over an existing entry.
    fs::remove(settings_file());
    // A dangling link: the name exists in the folder, but opening it fails because its target does
    // not.
    fs::create_symlink(home.path() / "nowhere", settings_file());
    EXPECT_EQ(load_settings(), WebcamSettings{});
}

TEST(WebcamSettings, SaveCreatesTheFolderAndWritesExactBytesWithoutTempFile) {
    test::TempHome home;
    ASSERT_TRUE(save_settings(WebcamSettings{}));
    // The exact text pins the key order, the two-space indent and the absence of a final newline.
    EXPECT_EQ(read_file(settings_file()),
              "{\n"
              "  \"video_device\": \"0\",\n"
              "  \"audio_device\": \"0\",\n"
              "  \"resolution\": \"1280x720\",\n"
              "  \"framerate\": 30\n"
              "}");
    EXPECT_FALSE(fs::exists(*settings_dir() / "settings.json.tmp"));
}

TEST(WebcamSettings, SaveEscapesTextAndRoundTripsOverAnOldFileAndAStaleTemp) {
    test::TempHome home;
    write_file(settings_file(), R"({"framerate":1})");
    // The leftover must be replaced in full; appending to it would corrupt the file that gets
    // renamed into place.
    write_file(*settings_dir() / "settings.json.tmp", "half-written garbage from a crash");
    // Covers a quote, a backslash, a newline, a tab and a control character, which need escaping,
    // and é and a slash, which are written as they are.
    const auto s = make("a\"b\\c", "d\ne\tf\x01", "é 1920x1080 /", 4294967295u);
    ASSERT_TRUE(save_settings(s));
    EXPECT_EQ(read_file(settings_file()),
              "{\n"
              "  \"video_device\": \"a\\\"b\\\\c\",\n"
              "  \"audio_device\": \"d\\ne\\tf\\u0001\",\n"
              "  \"resolution\": \"é 1920x1080 /\",\n"
              "  \"framerate\": 4294967295\n"
              "}");
    EXPECT_FALSE(fs::exists(*settings_dir() / "settings.json.tmp"));
    EXPECT_EQ(load_settings(), s);
}

// Each block has its own home and makes a different step fail: creating the folder, writing the
// temp file, renaming it, serializing.
TEST(WebcamSettings, SaveFailuresNameTheStepAndKeepTheOldFile) {
    const std::string old = R"({"framerate":12})";
    {
        test::TempHome home;
        write_file(home.path() / ".pelko-webcam", "a file where the folder belongs");
        auto r = save_settings(WebcamSettings{});
        ASSERT_FALSE(r);
        // rfind with position 0 can match only at the start, so this is a prefix test; the
        // system's own error text after it may vary.
        EXPECT_EQ(r.error().rfind("Failed to create settings dir: ", 0), 0u) << r.error();
    }
    {
        test::TempHome home;
        write_file(settings_file(), old);
        // A folder with the temp file's name stops it from being opened for writing, so the old
        // settings are never touched.
        fs::create_directories(*settings_dir() / "settings.json.tmp");
        auto r = save_settings(WebcamSettings{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Failed to write temp file: Is a directory");
        EXPECT_EQ(read_file(settings_file()), old);
    }
    {
        test::TempHome home;
        // The temp file can be written here, but a file can't be renamed over a folder.
        fs::create_directories(settings_file() / "occupied");
        auto r = save_settings(WebcamSettings{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("Failed to rename settings file: ", 0), 0u) << r.error();
        EXPECT_TRUE(fs::is_directory(settings_file()));
    }
    {
        test::TempHome home;
        write_file(settings_file(), old);
        // The byte 0xff never occurs in valid UTF-8, so the text can't be turned into JSON; the
        // old file must survive and no temp file may remain.
        auto r = save_settings(make("\xff", "0", "1280x720", 30));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("Failed to serialize: ", 0), 0u) << r.error();
        EXPECT_EQ(read_file(settings_file()), old);
        EXPECT_FALSE(fs::exists(*settings_dir() / "settings.json.tmp"));
    }
}

}  // namespace
}  // namespace quor::companion
