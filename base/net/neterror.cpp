/*
 * Builds the texts of network errors and finds their cause by walking the error chain, so added
 * wrapping does not hide an errno or a deadline.
 */
#include "base/net/neterror.h"

#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/fs.h"

namespace base::net {

const Error& ErrClosed() {
  // Allocated once and never freed, so the reference stays valid even during process exit.
  static const Error& e = *new Error(Sentinel("use of closed network connection"));
  return e;
}

const Error& ErrListenerClosed() {
  static const Error& e = *new Error(WrapWithText(ErrClosed(), "use of closed network connection"));
  return e;
}

std::string OpError::Text() const {
  std::string s = op;
  if (!net.empty()) s += " " + net;
  if (!source.empty()) s += " " + source;
  // With a source the addresses read "a->b"; without one, addr simply follows a space.
  if (!addr.empty()) s += (source.empty() ? " " : "->") + addr;
  s += ": ";
  s += err.Message();
  return s;
}

std::string SyscallError::Text() const { return syscall + ": " + ErrnoText(code); }

std::string ErrnoText(int code) { return fs::ErrnoText(code); }

bool IsTimeout(const Error& err) {
  if (Is(err, ErrDeadlineExceeded())) return true;
  if (ErrnoOf(err) == ETIMEDOUT) return true;
  return false;
}

int ErrnoOf(const Error& err) {
  auto* s = As<SyscallError>(err);
  return s ? s->code : 0;
}

}  // namespace base::net
