/*
 * Connects a session to its endpoint by the URL's protocol. Local URLs are served directly, and
 * the others go to whichever handler is registered in one process-wide table. A handler must
 * therefore be registered before the first connection that needs it.
 */
#include "syncengine/handler.h"

#include <map>
#include <mutex>

#include "syncengine/local.h"
#include "syncengine/version.h"

namespace syncengine {
namespace {

struct Table {
  std::mutex mu;  // guards handlers
  std::map<Protocol, std::shared_ptr<ProtocolHandler>> handlers;
};

Table& GetTable() {
  // Never freed, so the table stays usable while other static objects are destroyed at exit.
  static Table* t = new Table;
  return *t;
}

}  // namespace

void RegisterProtocolHandler(Protocol protocol, std::shared_ptr<ProtocolHandler> handler) {
  Table& t = GetTable();
  std::lock_guard lock(t.mu);
  if (handler) t.handlers[protocol] = std::move(handler);
  else t.handlers.erase(protocol);
}

std::shared_ptr<ProtocolHandler> LookupProtocolHandler(Protocol protocol) {
  Table& t = GetTable();
  std::lock_guard lock(t.mu);
  auto it = t.handlers.find(protocol);
  // The caller gets its own shared reference, so a handler replaced or removed after the lock is
  // released stays alive until the call into it ends.
  return it == t.handlers.end() ? nullptr : it->second;
}

base::Result<std::unique_ptr<Endpoint>> ConnectEndpoint(const base::Context& ctx, const Logger& logger, const URL& url,
                                                        const std::string& session, const Configuration& configuration,
                                                        bool alpha, const std::string& cache_path) {
  if (url.protocol == Protocol::Local)
    return NewLocalEndpoint(url.path, alpha ? configuration.alpha : configuration.beta, cache_path);
  auto handler = LookupProtocolHandler(url.protocol);
  if (!handler) return base::Errorf("no handler for protocol {}", ProtocolName(url.protocol));
  return handler->Connect(ctx, logger, url, "none", session, VersionNumber(), configuration, alpha);
}

}  // namespace syncengine
