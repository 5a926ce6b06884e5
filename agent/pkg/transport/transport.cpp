/*
 * Options are closures that edit a config; New runs them in the order given and then builds the
 * client from the finished record. Header options append, so a repeated one sends both values,
 * while the token source, time-out and redirect rule are overwritten by the last one given. The
 * round trippers are stacked from the inside out, so the last one wrapped sees a request first.
 */
#include "agent/pkg/transport/transport.h"

#include <algorithm>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/transport/round_trippers.h"

namespace agent::transport {

namespace {

Option Header(HeaderName name, std::string value) {
  return [name = std::move(name), value = std::move(value)](config& c) {
    c.headers.push_back([name, value] { return std::make_pair(name, value); });
  };
}

// The id comes from a file the user may edit: a value that cannot stand in
// a header would make every cloud request fail.
bool SendableInstallationID(std::string_view id) {
  if (id.size() > kMaxInstallationIDLength) return false;
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as below
  // 0x20, so an id with UTF-8 text would be refused.
  return std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

Option WithInstallationID(std::string id) {
  if (!SendableInstallationID(id)) {
    logs::Logger().Warn("Installation ID is not sent: it is too long or holds control characters", "length",
                        id.size());
    // A do-nothing option lets callers pass the result on without a check.
    return [](config&) {};
  }
  return Header(kInstallationIDHeader, std::move(id));
}
Option WithProcessID(std::string id) { return Header(kProcessIDHeader, std::move(id)); }
Option WithAccountContext(HeaderName name, std::string account_context) {
  return Header(std::move(name), std::move(account_context));
}

Option WithSessionID(std::function<std::string()> fn) {
  return [fn = std::move(fn)](config& c) {
    c.headers.push_back([fn] { return std::make_pair(HeaderName(kSessionIDHeader), fn ? fn() : std::string()); });
  };
}

Option WithAuth(oauth2::TokenSourcePtr source) {
  return [source = std::move(source)](config& c) { c.auth = source; };
}

Option WithTimeout(base::Duration timeout) {
  return [timeout](config& c) { c.timeout = timeout; };
}

Option WithFileSupport() {
  return [](config& c) { c.withFileSupport = true; };
}

Option WithCheckRedirect(base::http::CheckRedirectFunc rule) {
  return [rule = std::move(rule)](config& c) { c.checkRedirect = rule; };
}

base::http::Client New(std::vector<Option> opts) {
  config c;
  for (auto& o : opts)
    if (o) o(c);
  base::http::RoundTripperPtr rt =
      std::make_shared<atomicTransport>(c.auth, c.headers, base::http::DefaultTransport());
  // Outside the token layer, so a file: request is answered without asking the token source.
  if (c.withFileSupport) rt = std::make_shared<withFileSupportTransport>(std::move(rt));
  base::http::Client client(std::move(rt));
  client.timeout = c.timeout;
  // The guard is installed even when no rule was set.
  client.check_redirect = GuardRedirect(c.checkRedirect);
  return client;
}

}  // namespace agent::transport
