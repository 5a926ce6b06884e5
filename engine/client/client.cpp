/*
 * Builds a client in three steps: defaults for the local socket, the options in order, then the
 * values that depend on what the options left behind. The small accessors below share that state,
 * with version guarded by its own mutex.
 */
#include "engine/client/client.h"

#include "engine/client/hosturl.h"
#include "engine/connections/sockets/transport.h"

namespace engine::client {

base::Result<std::shared_ptr<Client>> NewClientWithOpts(const std::vector<Opt>& opts) {
  auto hostURL = ParseHostURL(DefaultVelkorHost);
  if (!hostURL) return hostURL.error();

  base::http::TransportOptions to;
  to.max_idle_conns = 6;
  to.idle_conn_timeout = std::chrono::seconds(30);
  // Has to run before to is moved into the transport below.
  if (auto err = connections::sockets::ConfigureTransport(to, hostURL->Scheme, hostURL->Host)) return err;

  std::shared_ptr<Client> c(new Client());
  c->host = DefaultVelkorHost;
  c->version = DefaultAPIVersion;
  c->client.transport = std::make_shared<base::http::Transport>(std::move(to));
  c->client.check_redirect = CheckRedirect;
  c->proto = hostURL->Scheme;
  c->addr = hostURL->Host;

  for (const Opt& opt : opts) {
    // An empty std::function would throw when called, so it is skipped.
    if (!opt) continue;
    if (auto err = opt(*c)) return err;
  }

  // Taken after the options, which may replace the HTTP client. It is null for another kind of
  // transport, and Close then does nothing.
  c->baseTransport = std::dynamic_pointer_cast<base::http::Transport>(c->client.transport);
  // A scheme set by an option wins; otherwise TLS settings decide.
  if (c->scheme.empty()) c->scheme = c->tlsConfig() ? "https" : "http";
  return c;
}

std::string Client::ClientVersion() const {
  std::lock_guard<std::mutex> lk(versionMu);
  return version;
}

void Client::setVersion(std::string v) {
  std::lock_guard<std::mutex> lk(versionMu);
  version = std::move(v);
}

base::http::Client Client::HTTPClient() const { return client; }

base::Error Client::Close() {
  if (baseTransport) baseTransport->CloseIdleConnections();
  return base::Error();
}

}  // namespace engine::client
