// The transport of sessions' worker sides: the registry of the workers' SSH
// connections (keyed by remote id, the lease id) and the engine's handler
// for SSH URLs, which finds the URL host's connection, makes the session
// folder's parent on the worker and starts the engine's agent program in an
// SSH session whose input and output become the endpoint's stream.
//
//   filesync::InstallProtocolHandler();           // once, before sessions load
//   filesync::DefaultProtocolHandler().registerRemoteClient("lease-1", ssh);
//
// The registry may be used by several tasks at once; its lock is held only
// for look-ups and changes, never across an SSH operation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/stream.h"
#include "rvsdk/ssh/client.h"
#include "syncengine/handler.h"

namespace agent::filesync {

class Remote {
 public:
  Remote(std::string id, rvsdk::ssh::ClientPtr ssh_client) : id(std::move(id)), sshClient(std::move(ssh_client)) {}

  // Makes folder (and its parents) on the worker. The path travels as one
  // quoted argument, never as shell text. Fails with "create directory %q
  // on remote %q: %w", with ctx's error once ctx ends (a worker that never
  // answers holds it no longer).
  [[nodiscard]] base::Error ensureDir(const base::Context& ctx, const std::string& folder) const;
  // Starts the agent program ("<path> synchronizer"; its standard error is
  // not read). The stream's Close ends the agent's input only; the channel
  // follows once the agent has had 10 s to leave, or the stream is dropped.
  [[nodiscard]] base::Result<base::net::StreamPtr> Start(const base::Context& ctx) const;

  std::string id;
  rvsdk::ssh::ClientPtr sshClient;
};

std::shared_ptr<Remote> NewRemote(std::string id, rvsdk::ssh::ClientPtr ssh_client);

class ProtocolHandler : public syncengine::ProtocolHandler {
 public:
  base::Result<std::unique_ptr<syncengine::Endpoint>> Connect(const base::Context& ctx,
                                                              const syncengine::Logger& logger,
                                                              const syncengine::URL& url, const std::string& prompter,
                                                              const std::string& session, uint32_t version,
                                                              const syncengine::Configuration& configuration,
                                                              bool alpha) override;

  void registerRemoteClient(const std::string& id, rvsdk::ssh::ClientPtr ssh_client);
  void unregisterRemoteClient(const std::string& id);
  std::shared_ptr<Remote> lookup(const std::string& id) const;

 private:
  mutable std::mutex mu;  // guards remotes
  std::map<std::string, std::shared_ptr<Remote>> remotes;
};

// The process-wide handler.
ProtocolHandler& DefaultProtocolHandler();
// Installs DefaultProtocolHandler() as the engine's SSH handler (once).
void InstallProtocolHandler();

// A shell word that stands for text exactly ('...' with ' escaped).
std::string ShellQuote(const std::string& text);

}  // namespace agent::filesync
