#pragma once
// The companion server's route table. Each route's body lives in the file of its family
// (workspace.h, upload.h, ...); this is the one place that names methods, paths and access.
#include "companion/http/router.h"
#include "companion/state.h"

namespace quor::companion {

// The whole route table, every handler holding its own copy of the state.
http::Router create_router(const WebcamState& state);

}  // namespace quor::companion
