#include "commands/speech.h"

namespace quor::commands {

// Transcription is not part of this build yet; there is nothing to compile.
void ensure_transcriber_compiled() {}

}  // namespace quor::commands
