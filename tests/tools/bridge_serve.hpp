#pragma once
// `zul-bridge serve`: the embedded front end and the page bridge over HTTP on 127.0.0.1, for browser
// tests.  A random port and token; every request must carry the token (query, cookie or header) and the
// right Host (and Origin, when sent).  POST /invoke carries a call, GET /events the events (server-sent),
// /test/... the test doubles and the shell's own events and handlers.

#include <ostream>

#include "platform/platform.hpp"

namespace zul::testing {

// Prints "ZUL_BRIDGE_URL=http://127.0.0.1:<port>/index.html?token=<token>" to `out` and serves until
// SIGTERM or SIGINT, then ends the process with 0; returns 1 when it cannot start.
int run_bridge_serve(platform::Platform& platform, std::ostream& out, std::ostream& err);

}  // namespace zul::testing
