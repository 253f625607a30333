#pragma once
// Terminal sessions: a login shell on a pseudo-terminal per session id, its output pushed to
// the page as "pty-data-<id>" events and its end as "pty-exit-<id>".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/app_handle.h"
#include "support/result.h"

namespace quor::pty {

// Mutex-guarded map from session id to its session. Registered empty at start-up.
class PtyState {
public:
    PtyState();
    ~PtyState();
    PtyState(const PtyState&) = delete;
    PtyState& operator=(const PtyState&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

Result<std::string> create_pty(const AppHandlePtr& app, PtyState& state, const std::string& id, uint16_t rows,
                               uint16_t cols, const std::optional<std::string>& cwd);
// Never blocks: what the terminal can't take now is queued and fed to it in order. Once the
// terminal's output has ended (its shell is gone), input is refused with kTerminalEnded.
inline constexpr const char* kTerminalEnded = "The terminal has ended";
// A key that the terminal turns into a signal (Ctrl+C, Ctrl+\, Ctrl+Z as it is set up) is held,
// with all input after it, while the shell is in its first moments and does not take it yet: it
// has not set up its own handling of that signal (whose default action would end the shell, and
// the terminal with it), or is still setting itself up (bash then loses the signal or ends). It
// goes to the terminal as soon as the shell handles the signal and waits (for its profile's
// command, or for a line). If kShellStartLimit
// passes since the shell started without that, what is held is dropped and the page hears it as
// "pty-refused-<id>" (the input as its payload), for the user to be told. A key typed after the
// limit goes through, so a program that never handles the signal still gets it.
inline constexpr std::chrono::milliseconds kShellStartLimit{3000};
Result<void> write_pty(PtyState& state, const std::string& id, const std::string& data);
Result<void> resize_pty(PtyState& state, const std::string& id, uint16_t rows, uint16_t cols);

// Flow control. The page acknowledges the output its emulator has processed, in UTF-16 code
// units (a JavaScript string's length), and may name with each acknowledgement the window it
// wants: how much may be unacknowledged, sized by the page to what its emulator gets through
// in about two frames. The reader keeps at most the window in flight, waits there, and reads
// on once a quarter of it is free; a program that floods its terminal then blocks on it,
// nothing is dropped, and a Ctrl+C is on screen within a frame or two of the shell's prompt.
inline constexpr std::size_t kDefaultWindow = 128 * 1024;  // until the page names one
inline constexpr std::size_t kMinWindow = 4 * 1024;
inline constexpr std::size_t kMaxWindow = 256 * 1024;
Result<void> ack_pty(PtyState& state, const std::string& id, std::uint32_t processed,
                     std::optional<std::uint32_t> window = std::nullopt);
// Hangs up the terminal (SIGHUP to its shell and foreground job) and forgets the session.
// Its reader still reports the end of the output as "pty-exit-<id>".
Result<void> close_pty(PtyState& state, const std::string& id);

}  // namespace quor::pty
