/*
 * Resolves a host name to IPv4 text addresses without letting a slow resolver hold up a caller
 * whose context has ended. A numeric address is returned as it stands; other names go to
 * getaddrinfo on a separate task, and the caller waits for its answer or the context, whichever
 * comes first.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "agent/pkg/discovery/discovery.h"
#include "base/task.h"

namespace agent::discovery {

base::Result<std::vector<std::string>> LookupIPv4(const base::Context& ctx, const std::string& host) {
  in_addr probe{};
  if (inet_pton(AF_INET, host.c_str(), &probe) == 1) return std::vector<std::string>{host};

  using Answer = base::Result<std::vector<std::string>>;
  // The resolver cannot be interrupted: it runs on a task of its own that
  // may outlive a cancelled caller and drops its answer then.
  auto done = base::MakeChan<Answer>(1);
  // Host and channel are captured by value because the task may outlive this call. The channel's
  // one buffer slot lets it send and finish even if nobody receives.
  base::Go(
      [host, done] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0) {
          done.Send(Answer(base::Errorf("lookup {}: {}", host, gai_strerror(rc)))).Ignore();
          return;
        }
        std::vector<std::string> ips;
        for (addrinfo* p = res; p; p = p->ai_next) {
          char buf[INET_ADDRSTRLEN] = {};
          auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
          if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ips.emplace_back(buf);
        }
        freeaddrinfo(res);
        if (ips.empty()) {
          done.Send(Answer(base::Errorf("zero length list of IPv4s returned for {}", host))).Ignore();
          return;
        }
        done.Send(Answer(std::move(ips))).Ignore();
      },
      "lookup-ipv4");
  std::optional<Answer> got;
  base::Select(base::OnRecv(done, [&](Answer a) { got = std::move(a); }), base::OnDone(ctx));
  // Nothing was received, so the context ended the wait.
  if (!got) return ctx.Err();
  return std::move(*got);
}

}  // namespace agent::discovery
