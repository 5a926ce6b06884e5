#include "agent/pkg/tunnel/tunnel.h"

namespace agent::tunnel {

base::Result<base::net::StreamPtr> sshTunnel::DialContext(const base::Context& ctx, const std::string& network,
                                                          const std::string& address) {
  return sshClient->Dial(ctx, network, address);
}

base::Result<base::net::StreamPtr> sshTunnel::DialVelkor(const base::Context& ctx) {
  return DialContext(ctx, "unix", kVelkorSocket);
}

base::Result<base::net::ListenerPtr> sshTunnel::ListenRemote(const std::string& address) {
  return sshClient->Listen(base::Background(), "tcp4", address);
}

base::Result<std::shared_ptr<LocalVelkorDialer>> NewLocalVelkorDialer(const std::string& host) {
  auto cli = engine::client::NewClientWithOpts({engine::client::WithHost(host)});
  if (!cli) return base::Wrap(cli.error(), "local velkor dialer init");
  return std::make_shared<LocalVelkorDialer>((*cli)->Dialer());
}

}  // namespace agent::tunnel
