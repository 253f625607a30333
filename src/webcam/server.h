#pragma once
#include "webcam/state.h"

namespace quor::webcam {

// The companion server's task: binds the first free port of the range and serves for the
// life of the process. Started on the async run time and never awaited.
void start_server(WebcamState state);

// False while the server is not part of this build; setup then skips starting it.
bool server_available();

}  // namespace quor::webcam
