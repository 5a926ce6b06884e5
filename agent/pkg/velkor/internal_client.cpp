/*
 * Builds engine clients whose requests are marked as internal calls, and clients that send their
 * requests into a middleware chain instead of over a connection. A chain client wraps the given
 * round tripper in an HTTP client; when it is internal, it is built through NewInternalClient and
 * so gets the same headers, timeout and API version.
 */
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/velkor/middleware.h"
#include "agent/pkg/version/version.h"

namespace agent::velkor {

namespace {

// Chain clients never dial: every call goes into the chain, so the host is
// only a name for the request URLs.
constexpr char kChainHost[] = "tcp://velkor.chain:2375";

}  // namespace

base::Result<std::shared_ptr<engine::client::Client>> NewInternalClient(std::string host,
                                                                        std::vector<engine::client::Opt> opts) {
  std::vector<engine::client::Opt> all = {
      engine::client::WithHTTPHeaders({{lease::kInternalCallHeader, "true"}, {"User-Agent", version::UserAgent()}}),
      engine::client::WithHost(std::move(host)),
      engine::client::WithTimeout(std::chrono::seconds(30)),
      engine::client::WithVersion("1.44"),
  };
  // The caller's options follow the defaults in the list, so keep this order when adding a
  // default.
  for (auto& o : opts) all.push_back(std::move(o));
  return engine::client::NewClientWithOpts(all);
}

base::Result<std::shared_ptr<engine::client::Client>> NewChainClient(const RoundTripperPtr& next, bool internal) {
  auto http = std::make_shared<base::http::Client>(next);
  if (internal) return NewInternalClient(kChainHost, {engine::client::WithHTTPClient(http)});
  // Without the internal mark there is no fixed version or 30-second timeout from here: the
  // version is negotiated through the chain.
  return engine::client::NewClientWithOpts({engine::client::WithHost(kChainHost),
                                            engine::client::WithHTTPClient(http),
                                            engine::client::WithAPIVersionNegotiation()});
}

}  // namespace agent::velkor
