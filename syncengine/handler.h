// The table of protocol handlers through which a session reaches its
// endpoints. The engine serves local URLs itself; a program supplies the
// transport for "ssh" URLs (its own SSH connections, say) by registering a
// handler before it loads sessions.
//
//   syncengine::RegisterProtocolHandler(syncengine::Protocol::SSH, handler);
//
// The table may be used by several tasks at once; handlers are called from
// sessions' tasks, several at once.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "syncengine/config.h"
#include "syncengine/endpoint.h"
#include "syncengine/logging.h"
#include "syncengine/url.h"

namespace syncengine {

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Connects the endpoint of a session at url. ctx bounds the endpoint's
  // whole life (a remote endpoint closes its stream when it ends). alpha
  // tells which side of the session the endpoint is.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Endpoint>> Connect(const base::Context& ctx, const Logger& logger,
                                                                        const URL& url, const std::string& prompter,
                                                                        const std::string& session, uint32_t version,
                                                                        const Configuration& configuration,
                                                                        bool alpha) = 0;
};

// Installs handler for protocol, replacing any earlier one (nullptr removes
// it).
void RegisterProtocolHandler(Protocol protocol, std::shared_ptr<ProtocolHandler> handler);
// The handler for protocol, or nullptr.
std::shared_ptr<ProtocolHandler> LookupProtocolHandler(Protocol protocol);

// Connects a session's endpoint: a local URL on this machine (its digest
// cache kept at cache_path), any other through the table. Fails with "no
// handler for protocol ssh" when none is installed.
[[nodiscard]] base::Result<std::unique_ptr<Endpoint>> ConnectEndpoint(const base::Context& ctx, const Logger& logger,
                                                                      const URL& url, const std::string& session,
                                                                      const Configuration& configuration, bool alpha,
                                                                      const std::string& cache_path);

}  // namespace syncengine
