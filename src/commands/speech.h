#pragma once
// Speech transcription through the transcriber program: compiled once into the temporary
// folder, run directly from its source with `swift` until then.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/runtime.h"

namespace quor::commands {

// The transcriber's Swift source: one argument, the audio file; the transcript on standard
// output and status 0, or a message on standard error and status 1.
extern const std::string_view TRANSCRIBER_SOURCE;

// TMPDIR, else XDG_RUNTIME_DIR, else a private folder of our own under /tmp: the folder that
// holds the audio, the source and the compiled transcriber. The error text is the system's.
Result<std::filesystem::path> transcriber_folder();
// The folder `base`/quorvantis-<uid>, made 0700 when missing; refused unless it is a real
// folder of this user that nobody else may enter.
Result<std::filesystem::path> private_folder(const std::filesystem::path& base);

// Whether `program` may be run as this user: a regular file (not a link) of this user that
// nobody else may write.
bool trusted_program(const std::filesystem::path& program);

// Writes the audio, runs the transcriber (or `swift` with the source) and answers with the
// trimmed transcript or an error text.
Result<std::string> transcribe_audio(const std::vector<std::uint8_t>& audio);

// Starts compile_transcriber on a thread of its own when no trusted compiled transcriber
// exists; answers whether it started one.
bool ensure_transcriber_compiled(const rt::Starter& start = rt::spawn_blocking);
// Compiles the source with `swiftc` into `folder`; the result appears there only once complete.
void compile_transcriber(const std::filesystem::path& folder);

}  // namespace quor::commands
