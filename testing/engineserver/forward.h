// The smallest forwarding handler: hands each request to a test engine
// server and streams the answer back (a 101 answer becomes a raw two-way
// stream with half-closes passed on). For tests and benchmarks that put a
// chain of middlewares in front of the stand-in engine; the real reverse
// proxy is the agent's own.
//
//   auto last = engineserver::Forwarder(*srv);
//   auto chain = velkor::NewMiddlewareChain({...})(last);
#pragma once

#include "base/http/handler.h"
#include "testing/engineserver/server.h"

namespace testing::engineserver {

// Forwards to srv; srv must outlive the handler's requests.
base::http::HandlerPtr Forwarder(const Server& srv);

}  // namespace testing::engineserver
