#pragma once
// Fakes of programs this machine can't have (tests/fakes), linked into a folder of the test's
// own where they record their runs, with the program table pointing at the links. The table is
// put back when the object goes, also when a test stops at a failed assertion.
#include <filesystem>
#include <string>

#include "support/programs.h"
#include "testlib/temp_home.h"

namespace quor::test {

class FakePrograms {
public:
    FakePrograms() : saved_(programs()) {}
    ~FakePrograms() { programs() = saved_; }
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // Links the fake `fake` (by default the one named `name`) as `name` and points `entry` at it.
    void link(std::string& entry, const std::string& name, const std::string& fake = {}) {
        const std::filesystem::path at = path() / name;
        std::filesystem::create_symlink(std::filesystem::path(QUOR_FAKES_DIR) / (fake.empty() ? name : fake), at);
        entry = at.string();
    }

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    Programs saved_;
    TempDir dir_;
};

}  // namespace quor::test
