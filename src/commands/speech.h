#pragma once
// Speech transcription through the compiled transcriber program.

namespace quor::commands {

// Compiles the transcriber on a thread of its own when it is missing.
void ensure_transcriber_compiled();

}  // namespace quor::commands
