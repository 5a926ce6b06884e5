/*
 * Builds the errors reported when a request cannot reach the engine or an identifier is unfit for
 * a path. transportError picks one error for a failed send by ordered tests on the scheme, the
 * message text, the error chain and the errno. trimID stands apart from it and checks an
 * identifier before it goes into a path.
 */
#include "engine/client/errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/context.h"
#include "base/net/neterror.h"
#include "base/strings.h"

namespace engine::client {

base::Error connectionFailed(const base::Error& err) {
  if (!err) return err;
  return base::Make<errConnectionFailed>(err);
}

bool IsErrConnectionFailed(const base::Error& err) { return base::IsKind(err, kConnectionFailed); }

base::Error ErrorConnectionFailed(std::string_view host) {
  if (host.empty())
    return connectionFailed(
        base::New("Cannot connect to the Velkor daemon. Is the velkor daemon running on this host?"));
  return connectionFailed(
      base::Errorf("Cannot connect to the Velkor daemon at {}. Is the velkor daemon running?", host));
}

namespace {

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

bool DialPermissionDenied(const base::Error& err) {
  const auto* op = base::As<base::net::OpError>(err);
  if (!op) return false;
  int code = base::net::ErrnoOf(op->err);
  return code == EACCES || code == EPERM;
}

// The hint for a named-pipe failure: whether the raw disk can be opened
// tells an unprivileged client from an engine that is not running.
base::Error WithPipeHint(const base::Error& err) {
  int fd = ::open("\\\\.\\PHYSICALDRIVE0", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return base::Wrap(err,
                      "in the default daemon configuration on Windows, the velkor client must be run with elevated "
                      "privileges to connect");
  ::close(fd);
  return base::Wrap(err, "this error may indicate that the velkor daemon is not running");
}

}  // namespace

base::Error transportError(std::string_view scheme, std::string_view host, const base::Error& err) {
  if (!err) return err;
  const std::string text = err.Message();
  // https is excluded because the hint is about a client that speaks plain HTTP to a TLS port.
  if (scheme != "https" && Contains(text, "malformed HTTP response"))
    return connectionFailed(
        base::WrapWithText(err, text + ".\n* Are you trying to connect to a TLS-enabled daemon without TLS?"));
  if (scheme == "https" && Contains(text, "bad certificate"))
    return connectionFailed(base::Wrap(err,
                                       "the server probably has client authentication (--tlsverify) enabled; check "
                                       "your TLS client certification settings"));
  // Every return below makes a connection failure, so a cancelled or timed-out call has to leave
  // here to keep its own identity.
  if (base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrDeadlineExceeded())) return err;
  // Tested ahead of the "dial unix" match, which would replace err and lose the permission reason.
  if (DialPermissionDenied(err))
    return connectionFailed(
        base::Wrapf(err, "permission denied while trying to connect to the Velkor daemon socket at {}", host));
  if (base::net::IsTimeout(err) || Contains(text, "connection refused") || Contains(text, "dial unix"))
    return ErrorConnectionFailed(host);
  base::Error cause = err;
  // The hint ends up between the "error during connect" prefix and the original text.
  if (Contains(text, "open //./pipe/velkor_engine")) cause = WithPipeHint(err);
  return connectionFailed(base::Wrap(cause, "error during connect"));
}

namespace {

// Walks the segments between slashes and matches them whole: "a/../b" is caught at its second
// segment, "a/..b" passes.
bool HasDotSegment(std::string_view id) {
  for (;;) {
    size_t slash = id.find('/');
    std::string_view seg = id.substr(0, slash);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    // slash + 1 is at most the length: "a/" leaves an empty view, in which find gives npos and the
    // loop ends.
    id.remove_prefix(slash + 1);
  }
}

}  // namespace

base::Result<std::string> trimID(std::string_view object, std::string_view id) {
  // Trimmed first so that " .. " is seen as ".." and a blank id as empty.
  std::string_view trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return base::Make<emptyIDError>(std::string(object));
  if (HasDotSegment(trimmed))
    return base::New(kInvalidParameter,
                     fmt::format("invalid {} name or ID {}: \".\" and \"..\" path segments are not allowed", object,
                                 base::Quote(trimmed)));
  return std::string(trimmed);
}

}  // namespace engine::client
