// The endpoint protocol between the engine and its agent program. The agent
// first writes its greeting, then its version; the engine checks both
// before any message (ClientAgentHandshake, ClientVersionHandshake), then
// NewRemoteEndpoint initialises the endpoint and drives it with framed
// protobuf messages. ServeAgent is the agent's side of all of it.
//
//   if (auto e = syncengine::ClientAgentHandshake(*stream)) return e;
//   if (auto e = syncengine::ClientVersionHandshake(*stream)) return e;
//   auto ep = syncengine::NewRemoteEndpoint(ctx, stream, log, path, id, ver, cfg, false);
//
// A remote endpoint is driven by one task at a time; the stream is closed
// when the endpoint is dropped or the context given to it ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/net/stream.h"
#include "syncengine/config.h"
#include "syncengine/endpoint.h"
#include "syncengine/logging.h"

namespace syncengine {

// What the agent writes first, so that the engine can tell its agent from a
// shell's message or a missing program.
inline constexpr std::string_view kAgentGreeting = "QVSYNC-AGENT\n";

// Kind of the failures of the handshakes: the far side is not our agent or
// not of our version.
extern const base::Kind kHandshakeError;

// Reads and checks the agent's greeting. Fails with "agent exited before
// its greeting" when the stream ends first, or "unexpected agent greeting".
[[nodiscard]] base::Error ClientAgentHandshake(base::Reader& stream);
// Reads the agent's version and refuses any other than ours with
// "agent version X does not match engine version Y".
[[nodiscard]] base::Error ClientVersionHandshake(base::Reader& stream);

// Initialises the endpoint at root on the agent. The stream must have
// passed both handshakes. ctx bounds the whole life of the endpoint: its end
// closes the stream.
[[nodiscard]] base::Result<std::unique_ptr<Endpoint>> NewRemoteEndpoint(const base::Context& ctx,
                                                                        base::net::StreamPtr stream,
                                                                        const Logger& logger, const std::string& root,
                                                                        const std::string& session, uint32_t version,
                                                                        const Configuration& configuration, bool alpha);

// How long a started agent has to greet, tell its version and initialise.
inline constexpr std::chrono::seconds kAgentStartTimeLimit{60};

// Both handshakes, then NewRemoteEndpoint: what a transport hook does once
// it has a stream to a freshly started agent. Fails when the agent has not
// answered within kAgentStartTimeLimit.
[[nodiscard]] base::Result<std::unique_ptr<Endpoint>> ConnectAgent(const base::Context& ctx, base::net::StreamPtr stream,
                                                                   const Logger& logger, const std::string& root,
                                                                   const std::string& session, uint32_t version,
                                                                   const Configuration& configuration, bool alpha);

// The agent's side: greeting, version, then messages until in ends (a clean
// end is success). After a failure a read of in may still be pending on
// another task: in must stay valid until it ends (the agent program exits).
[[nodiscard]] base::Error ServeAgent(base::Reader& in, base::Writer& out, const Logger& logger);

}  // namespace syncengine
