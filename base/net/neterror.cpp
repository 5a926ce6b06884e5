#include "base/net/neterror.h"

#include <cerrno>
#include <cstring>

#include "base/context.h"

namespace base::net {

const Error& ErrClosed() {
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
  if (!addr.empty()) s += (source.empty() ? " " : "->") + addr;
  s += ": ";
  s += err.Message();
  return s;
}

std::string SyscallError::Text() const { return syscall + ": " + ErrnoText(code); }

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  std::string s = strerror_r(code, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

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
