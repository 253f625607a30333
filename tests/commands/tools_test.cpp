#include "commands/tools.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace fs = std::filesystem;
using quor::commands::check_tools;
using ::testing::ElementsAre;

namespace {

using quor::test::read_file;
using quor::test::write_file;

const fs::path kFakes = QUOR_FAKES_DIR;

TEST(ToolName, Rule) {
    struct Case {
        const char* name;
        bool allowed;
    };
    // Letters and digits of any script pass, and so does the empty name. Blanks, slashes, shell
    // characters and bytes that are not UTF-8 do not, since a name becomes part of a shell
    // command.
    for (const auto& c :
         {Case{"claude", true},        Case{"gh", true},     Case{"node-18.x_y", true}, Case{"", true},
          Case{"café", true},          Case{"ツール", true}, Case{"٣٤", true},          Case{"Ⅻ", true},
          Case{"a b", false},          Case{"a/b", false},   Case{"a;b", false},        Case{"$(id)", false},
          Case{"`id`", false},         Case{"a'b", false},   Case{"a\"b", false},       Case{"a|b", false},
          Case{"a&b", false},          Case{"a>b", false},   Case{"*", false},          Case{"~", false},
          Case{"a\nb", false},         Case{"a\tb", false},  Case{"a\\b", false},       Case{"\xff", false},
          Case{"a\xe2\x80\x8b", false} /* zero-width space */}) {
        EXPECT_EQ(quor::commands::tool_name_allowed(c.name), c.allowed) << c.name;
    }
}

class CheckTools : public ::testing::Test {
protected:
    void SetUp() override {
        shell = dir.path() / "login-shell";
        fs::create_symlink(kFakes / "login-shell", shell);
    }
    std::string log() const { return read_file(shell.string() + ".log"); }

    quor::test::TempDir dir;
    fs::path shell;
};

TEST_F(CheckTools, OnlyNamesThatPassTheRuleAreProbedInOrder) {
    // This file would appear if the name holding "touch" ever reached a shell.
    const fs::path marker = dir.path() / "injected";
    const std::vector<std::string> names = {"sh", "a b",     "quor-no-such-tool-x.y_z", "x;touch " + marker.string(),
                                            "sh", "/bin/sh", "café-quor-none"};
    auto answers = check_tools(names, shell.string());
    ASSERT_EQ(answers.size(), names.size());
    std::vector<bool> available;
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(answers[i].id, names[i]);
        available.push_back(answers[i].available);
    }
    // /bin/sh is false although it exists, because the slash fails the rule; the last name passes
    // the rule but is not found.
    EXPECT_THAT(available, ElementsAre(true, false, false, false, true, false, false));
    // Four calls for seven names: the three refused ones leave no line, and "sh", asked for twice,
    // is probed twice.
    EXPECT_EQ(log(),
              "-lc|command -v sh\n"
              "-lc|command -v quor-no-such-tool-x.y_z\n"
              "-lc|command -v sh\n"
              "-lc|command -v café-quor-none\n");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(CheckTools, ShellStatusDecides) {
    // The empty name is probed as "command -v " and the shell's status alone decides.
    std::ofstream(shell.string() + ".stdout") << "";
    std::ofstream(shell.string() + ".status") << "0\n";
    auto yes = check_tools({""}, shell.string());
    ASSERT_EQ(yes.size(), 1u);
    EXPECT_TRUE(yes[0].available);
    std::ofstream(shell.string() + ".status") << "1\n";
    EXPECT_FALSE(check_tools({""}, shell.string())[0].available);
    EXPECT_EQ(log(), "-lc|command -v \n-lc|command -v \n");
}

TEST_F(CheckTools, EmptyRequestAndMissingShell) {
    EXPECT_TRUE(check_tools({}, shell.string()).empty());
    EXPECT_FALSE(fs::exists(shell.string() + ".log"));  // nothing was started
    // A shell that can't be started makes each tool unavailable; the caller still gets one answer
    // per name.
    auto answers = check_tools({"sh", "ls"}, (dir.path() / "no-shell").string());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[0].available);
    EXPECT_FALSE(answers[1].available);
}

TEST(CheckToolsLoginShell, ProfileOfTheLoginShellIsRead) {
    // A tool only the login profile puts on the search path.
    quor::test::TempHome home;
    fs::create_directories(home.path() / "tools");
    const fs::path tool = home.path() / "tools" / "quor-ai-tool";
    std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
    // "command -v" looks for executable files on the search path, and a stream creates a file
    // without that permission.
    chmod(tool.c_str(), 0755);
    // bash reads this file only as a login shell, so finding the tool proves that the -l option
    // took effect.
    std::ofstream(home.path() / ".bash_profile") << "PATH=\"$HOME/tools:$PATH\"\n";
    auto answers = check_tools({"quor-ai-tool", "quor-not-installed"}, "/bin/bash");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].available);
    EXPECT_FALSE(answers[1].available);
}

TEST(CheckToolsShell, ProbeShellFromTheEnvironment) {
    setenv("SHELL", "/usr/bin/quor-shell", 1);
    EXPECT_EQ(quor::commands::probe_shell(), "/usr/bin/quor-shell");
    // A SHELL that is not valid UTF-8 is treated like an unset one and gives the fallback.
    setenv("SHELL", "/bin/\xff", 1);
    EXPECT_EQ(quor::commands::probe_shell(), "/bin/zsh");
    unsetenv("SHELL");
    EXPECT_EQ(quor::commands::probe_shell(), "/bin/zsh");
}

TEST(ToolAvailabilityJson, MembersInOrder) {
    // ordered_json keeps the order of insertion, so the dump shows it; plain json sorts its keys,
    // which is why the list below is compared by value.
    nlohmann::ordered_json j = quor::commands::ToolAvailability{"gh", true};
    EXPECT_EQ(j.dump(), R"({"id":"gh","available":true})");
    nlohmann::json plain = std::vector<quor::commands::ToolAvailability>{{"claude", false}};
    EXPECT_EQ(plain, nlohmann::json::parse(R"([{"id":"claude","available":false}])"));
}

}  // namespace
