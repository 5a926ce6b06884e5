// The client's own failures: engine unreachable (a connection failure, with
// the texts users see), an empty or path-bending identifier, and an object
// the engine does not have.
//
//   auto id = client::trimID("container", raw);   // before anything is sent
//   if (!id) return id.error();                   // of the invalid-argument kind
//   if (client::IsErrConnectionFailed(err)) ...   // engine not reachable
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/client/errdefs.h"

namespace engine::client {

// The kind of every failure to reach the engine at all.
inline const base::Kind kConnectionFailed{"connection failed"};

// A failure to reach the engine: the wrapped error's text, of the
// ConnectionFailed kind, unwrapping to it.
class errConnectionFailed : public base::ErrorNode {
 public:
  explicit errConnectionFailed(base::Error error) : error(std::move(error)) {}
  std::string Text() const override { return error.Message(); }
  std::vector<base::Error> Unwrap() const override { return {error}; }
  bool HasKind(const base::Kind& k) const override { return &k == &kConnectionFailed; }

  base::Error error;
};

// err marked as a connection failure; success stays success.
base::Error connectionFailed(const base::Error& err);

// True when err, or anything it wraps, is a connection failure.
bool IsErrConnectionFailed(const base::Error& err);

// "Cannot connect to the Velkor daemon at <host>. Is the velkor daemon
// running?" (for an empty host: "Cannot connect to the Velkor daemon. Is
// the velkor daemon running on this host?"), as a connection failure.
base::Error ErrorConnectionFailed(std::string_view host);

// The error a failed send is reported with, by the first rule that fits:
// - plain http and "malformed HTTP response" in the text: "<err>.\n* Are
//   you trying to connect to a TLS-enabled daemon without TLS?";
// - https and "bad certificate": err wrapped with a hint about client
//   certificates;
// - a cancelled context or an exceeded deadline: err unchanged, and not a
//   connection failure;
// - a dial refused for permissions: "permission denied while trying to
//   connect to the Velkor daemon socket at <host>: <err>";
// - a network time-out, "connection refused" or "dial unix":
//   ErrorConnectionFailed(host), err dropped;
// - anything else: "error during connect: <err>".
// All but the third are connection failures.
base::Error transportError(std::string_view scheme, std::string_view host, const base::Error& err);

// "invalid <object> name or ID: value is empty", of the invalid-argument kind.
class emptyIDError : public base::ErrorNode {
 public:
  explicit emptyIDError(std::string object) : object(std::move(object)) {}
  std::string Text() const override { return "invalid " + object + " name or ID: value is empty"; }
  bool HasKind(const base::Kind& k) const override { return &k == &kInvalidParameter; }

  std::string object;  // "container", "image", "network", ...
};

// "Error: No such <object>: <id>", of the not-found kind.
class objectNotFoundError : public base::ErrorNode {
 public:
  objectNotFoundError(std::string object, std::string id) : object(std::move(object)), id(std::move(id)) {}
  std::string Text() const override { return "Error: No such " + object + ": " + id; }
  bool HasKind(const base::Kind& k) const override { return &k == &kNotFound; }

  std::string object;
  std::string id;
};

// The identifier with surrounding white space removed, ready to be put in
// a request path. Fails, of the invalid-argument kind, with emptyIDError
// when nothing is left, and with "invalid <object> name or ID "<id>": "."
// and ".." path segments are not allowed" when a "/"-separated segment is
// "." or "..", since such an id would move the request to another route.
[[nodiscard]] base::Result<std::string> trimID(std::string_view object, std::string_view id);

}  // namespace engine::client
