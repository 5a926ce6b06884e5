/*
 * Turns host and port pairs, or unix socket paths, into socket addresses that callers can hand to
 * the kernel. Resolve first asks getaddrinfo to read the host as a literal address, and consults
 * the resolver only when that says the host is no literal. Both passes go through GetAddrInfo,
 * which copies results and error codes into a Lookup, so an answer can cross from another task;
 * LookupError then turns a failing code into a DNSError. UnixSockaddr stands apart and does no
 * lookup.
 */
#include "base/net/resolve.h"

#include <netdb.h>
#include <sys/un.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/net/addr.h"
#include "base/net/neterror.h"
#include "base/net/sys.h"
#include "base/strings.h"
#include "base/task.h"

namespace base::net::detail {

namespace {

struct Lookup {
  int rc = 0;
  int sys_errno = 0;
  std::vector<SockAddr> addrs;
};

Lookup GetAddrInfo(const std::string& host, const std::string& port, int family, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  Lookup out;
  out.rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  // errno is meaningful only for EAI_SYSTEM and is per thread, so it is saved here, before another
  // call or a move to another task loses it.
  if (out.rc == EAI_SYSTEM) out.sys_errno = errno;
  if (out.rc != 0) return out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SockAddr a;
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.addrs.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

// The first flag is set where the host or port does not exist, the second for EAI_AGAIN alone.
Error LookupError(const std::string& host, const std::string& port, const Lookup& l) {
  switch (l.rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return Make<DNSError>(host, "no such host", true, false);
    case EAI_SERVICE:
      return Make<DNSError>("tcp/" + port, "unknown port", true, false);
    case EAI_AGAIN:
      return Make<DNSError>(host, "temporary failure in name resolution", false, true);
    case EAI_SYSTEM:
      return Make<DNSError>(host, ErrnoText(l.sys_errno), false, false);
    default: {
      return Make<DNSError>(host, LowerFirst(gai_strerror(l.rc)), false, false);
    }
  }
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<std::vector<SockAddr>> Resolve(const Context& ctx, const std::string& host, const std::string& raw_port,
                                      int family, bool passive) {
  std::string port = raw_port.empty() ? "0" : raw_port;
  // The length test comes first, so stoi sees at most five digits and cannot overflow: "65535"
  // passes, "65536" and "000080" fail.
  if (AllDigits(port) && (port.size() > 5 || std::stoi(port) > 65535))
    return Errorf("address {}: invalid port", JoinHostPort(host, raw_port));
  int base_flags = passive ? AI_PASSIVE : 0;
  if (AllDigits(port)) base_flags |= AI_NUMERICSERV;

  // Literal addresses (and the empty host) need no resolver.
  Lookup l = GetAddrInfo(host, port, family, base_flags | (host.empty() ? 0 : AI_NUMERICHOST));
  if (l.rc == EAI_NONAME && !host.empty()) {
    if (ctx.Done().is_nil()) {
      l = GetAddrInfo(host, port, family, base_flags);
    } else {
      // getaddrinfo cannot be interrupted, so it runs on a task of its own
      // and a context that ends first leaves it to finish unobserved.
      auto ch = MakeChan<Lookup>(1);
      auto started = TryGo(
          [ch, host, port, family, base_flags] { ch.Send(GetAddrInfo(host, port, family, base_flags)).Ignore(); },
          "resolve " + host);
      if (!started) return Wrapf(started.error(), "lookup {}", host);
      bool ended = false;
      Select(OnRecv(ch, [&](Lookup got) { l = std::move(got); }), OnDone(ctx, [&] { ended = true; }));
      if (ended) return ContextError(ctx);
    }
  }
  if (l.rc != 0) return LookupError(host, port, l);
  if (l.addrs.empty()) return Make<DNSError>(host, "no such host", true, false);
  return l.addrs;
}

Result<SockAddr> UnixSockaddr(const std::string& path, const char* syscall) {
  SockAddr a;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.ss);
  un->sun_family = AF_UNIX;
  bool abstract = !path.empty() && path[0] == '@';
  // A path needs its terminating NUL; an abstract name does not.
  size_t room = sizeof(un->sun_path) - (abstract ? 0 : 1);
  // With a 108-byte sun_path, a path may have 107 bytes and an abstract name 108, its "@"
  // included.
  if (path.empty() || path.size() > room) return Syscall(syscall, EINVAL);
  std::memcpy(un->sun_path, path.data(), path.size());
  if (abstract) {
    un->sun_path[0] = '\0';
    // Every byte within the length belongs to an abstract name, so padding must stay out: "@ab"
    // counts 3 bytes, while the path "/ab" counts 4 with its NUL, already there from the zeroed
    // storage.
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  } else {
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  return a;
}

}  // namespace base::net::detail
