#pragma once
// An environment variable set (or removed) for one scope, its old value put back afterwards.
#include <cstdlib>
#include <optional>
#include <string>

namespace quor::test {

class EnvAs {
public:
    EnvAs(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~EnvAs() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    EnvAs(const EnvAs&) = delete;
    EnvAs& operator=(const EnvAs&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace quor::test
