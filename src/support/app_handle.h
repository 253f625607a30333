#pragma once
// The core's only view of the window shell. Everything below src/shell talks to the
// application through this handle; tests use a recording one.
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quor {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends a named event with a JSON payload to the page. Callable from any thread. Events
    // reach the page in emission order within one terminal ("pty-data-<id>", "pty-exit-<id>")
    // and among all other events; one terminal's events may pass another's or the others'.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    // A desktop notification. Callable from any thread.
    virtual void notify(const std::string& title, const std::string& body) = 0;
    // The folder that holds the resources shipped beside the program (assets/...).
    virtual std::filesystem::path resource_dir() const = 0;
    // The desktop's clipboard (its CLIPBOARD selection) as plain text. Callable from any thread;
    // a handle without a window has none.
    virtual Result<std::string> read_clipboard() { return err("no desktop clipboard"); }
    virtual Result<void> write_clipboard(const std::string& text) { return err("no desktop clipboard"); }
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace quor
