#pragma once
// The companion server's route table. Each route's body lives in the file of its family
// (workspace.h, upload.h, ...); this is the one place that names methods, paths and access.
#include <memory>

#include "companion/http/router.h"
#include "companion/http/site.h"
#include "companion/http/work_pool.h"
#include "companion/state.h"

namespace quor::companion {

// The whole route table, every handler holding its own copy of the state. `pool` is the
// server's pool for blocking work, for routes that hand it only part of theirs; `limits` bound
// the requests that wait on shared runs.
http::Router create_router(const CompanionState& state, std::shared_ptr<http::WorkPool> pool,
                           const http::Limits& limits);

}  // namespace quor::companion
