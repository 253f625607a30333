#pragma once
// A temporary folder set as HOME for the life of a test, restored afterwards.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace quor::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quor-test-XXXXXX").string();
        path_ = mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class TempHome : public TempDir {
public:
    TempHome() {
        if (const char* h = std::getenv("HOME")) old_ = h;
        setenv("HOME", path().c_str(), 1);
    }
    ~TempHome() {
        if (old_) setenv("HOME", old_->c_str(), 1);
        else unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

}  // namespace quor::test
