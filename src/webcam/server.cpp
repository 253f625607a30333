/*
 * Starting does nothing and returns at once, matching the false answer.
 */
#include "webcam/server.h"

namespace quor::webcam {

void start_server(WebcamState) {}
bool server_available() { return false; }

}  // namespace quor::webcam
