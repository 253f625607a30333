#pragma once
// The one road of every request, whichever protocol brought it: the layers outside in (Host
// rule, CORS, the activity log, the route's access rule, the stream cap), the body as the
// route takes it, and the handler where the route runs it. The protocol sessions read and
// write; this stage never sees a socket.
#include "companion/http/engine.h"

namespace quor::companion::http {

awaitable<Response> serve_request(Exchange& x, Request& req);

}  // namespace quor::companion::http
