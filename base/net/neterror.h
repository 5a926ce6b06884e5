// Network errors, worded as the rest of the agent expects them:
// "dial tcp 127.0.0.1:1: connect: connection refused". Callers test what
// went wrong through the chain (IsTimeout, ErrnoOf, Is(err, ErrClosed())),
// never by comparing texts.
//
//   auto s = base::net::DialTCP(ctx, addr);
//   if (!s && base::net::IsTimeout(s.error())) ...
#pragma once

#include <string>

#include "base/errors.h"

namespace base::net {

// "use of closed network connection": a call on a stream or listener that
// this side has closed (or that was closed while the call was blocked).
const Error& ErrClosed();
// What Accept returns once the listener is closed; Is(err, ErrClosed())
// holds for it as well.
const Error& ErrListenerClosed();

// A failed operation on a network endpoint. Text:
// "<op> <net> [<source>->]<addr>: <cause>", e.g.
// "read tcp 127.0.0.1:5000->127.0.0.1:6000: read: connection reset by peer".
// Immutable: any number of tasks may read one at once.
class OpError : public ErrorNode {
 public:
  OpError(std::string op, std::string net, std::string source, std::string addr, Error err)
      : op(std::move(op)), net(std::move(net)), source(std::move(source)), addr(std::move(addr)),
        err(std::move(err)) {}
  std::string Text() const override;
  std::vector<Error> Unwrap() const override { return {err}; }

  std::string op;      // "dial", "listen", "accept", "read", "write", "close"
  std::string net;     // "tcp", "tcp4", "tcp6", "unix"
  std::string source;  // local address, when known
  std::string addr;    // remote (or listening) address, when known
  Error err;
};

// A failed system call: "connect: connection refused".
// Immutable: any number of tasks may read one at once.
class SyscallError : public ErrorNode {
 public:
  SyscallError(std::string syscall, int code) : syscall(std::move(syscall)), code(code) {}
  std::string Text() const override;

  std::string syscall;
  int code;  // errno
};

// A failed name resolution: "lookup nosuch.example: no such host".
// Immutable: any number of tasks may read one at once.
class DNSError : public ErrorNode {
 public:
  DNSError(std::string name, std::string reason, bool not_found, bool temporary)
      : name(std::move(name)), reason(std::move(reason)), not_found(not_found), temporary(temporary) {}
  std::string Text() const override { return "lookup " + name + ": " + reason; }

  std::string name;
  std::string reason;
  bool not_found;  // the name has no address
  bool temporary;  // the resolver could not answer now (EAI_AGAIN)
};

// The errno text the agent prints: strerror with a lower-case first letter
// ("connection refused", "no such file or directory").
std::string ErrnoText(int code);

// True when the failure is a time-out: a context deadline or ETIMEDOUT
// anywhere in the chain.
bool IsTimeout(const Error& err);
// The errno of the first SyscallError in the chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace base::net
