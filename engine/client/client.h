// The engine API client: the one object through which the system talks to
// an engine (a local socket, a VM, a worker behind a tunnel). One client per
// engine address, shared by every task that talks to it; built from options
// applied in order over the defaults:
//
//   auto cli = client::NewClientWithOpts({client::WithHost("tcp://127.0.0.1:2375"),
//                                         client::WithAPIVersionNegotiation()});
//   if (!cli) return cli.error();
//   auto [ping, err] = (*cli)->Ping(ctx);
//
// The client returns errors and never logs. The request steps (path,
// headers, body, status check, error kinds) live here for the engine
// operations, which are methods of Client defined beside their families.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http/client.h"
#include "base/http/transport.h"
#include "base/net/stream.h"
#include "base/result.h"
#include "base/url/url.h"
#include "engine/api/types/events/events.h"
#include "engine/client/errors.h"
#include "engine/client/hijack.h"
#include "engine/client/ping.h"

namespace engine::client {

// The engine address of a client built without WithHost.
inline constexpr char DefaultVelkorHost[] = "unix:///var/run/velkor.sock";
// The API version a new client speaks.
inline constexpr char DefaultAPIVersion[] = "1.51";
// The engine's version when its ping answer names none.
inline constexpr char fallbackAPIVersion[] = "1.24";

class Client;

// A construction option: edits the client being built; an error ends the
// construction.
using Opt = std::function<base::Error(Client&)>;

// A raw connection to the engine, as Client::Dialer gives it.
using DialContextFunc = std::function<base::Result<base::net::StreamPtr>(const base::Context& ctx)>;

// An answer and the error that goes with it; both may be set at once (an
// error status comes with its answer). Whoever gets a non-null resp closes
// it (ensureReaderClosed) on every path.
struct [[nodiscard]] ServerResponse {
  base::http::ResponsePtr resp;
  base::Error err;
};

// "unexpected redirect in response": a redirect of a request other than GET.
const base::Error& ErrRedirect();

// The HTTP client's redirect policy: a redirect of a GET is handed to the
// caller as the answer itself (and passes the status check); any other
// method fails with ErrRedirect().
base::Error CheckRedirect(base::http::Request& req, const std::vector<base::http::RequestPtr>& via);

// Builds a client: the defaults (DefaultVelkorHost, DefaultAPIVersion, a
// transport for the unix socket), then opts in order. Fails with the first
// failing option's error; later options are not applied.
[[nodiscard]] base::Result<std::shared_ptr<Client>> NewClientWithOpts(const std::vector<Opt>& opts = {});

// The options; each fails only as its comment says.
// Parses host (ParseHostURL) and points the transport at it. Fails with the
// parse error, the transport set-up error, or "cannot apply host to
// transport: <type>" when the HTTP client's transport is not a
// base::http::Transport.
Opt WithHost(std::string host);
// Fixes the API version ("v1.44" and "1.44" alike); negotiation never runs
// then. An empty version (or a lone "v") changes nothing.
Opt WithVersion(std::string version);
// The HTTP client's time-out for a whole exchange (0: none).
Opt WithTimeout(base::Duration timeout);
// Headers sent with every request (replacing any given before).
Opt WithHTTPHeaders(std::map<std::string, std::string> headers);
// Replaces the HTTP client; a null one is ignored.
Opt WithHTTPClient(std::shared_ptr<base::http::Client> client);
// Every connection is opened with dial, given the client's protocol and
// address ("unix" and a path, "tcp" and host:port). Fails with "cannot apply
// dialer to transport: <type>" when the transport is not a
// base::http::Transport.
Opt WithDialContext(base::net::Dialer dial);
// Settles the API version with the engine on the first request.
Opt WithAPIVersionNegotiation();

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- construction and transport ---

  // The engine address as given ("unix:///var/run/velkor.sock").
  const std::string& DaemonHost() const { return host; }
  // The API version in use at this moment.
  std::string ClientVersion() const;
  // A copy of the HTTP client (same transport, redirect policy and
  // time-out); changing the copy does not change this client.
  base::http::Client HTTPClient() const;
  // Drops idle connections; the client stays usable. Always succeeds.
  base::Error Close();
  // A function that opens a raw connection to the engine: the transport's
  // own dial function when it has one and no TLS, else a direct dial of the
  // socket or TCP address (with a TLS handshake when the transport has TLS
  // settings). Named pipes fail with "address family not supported".
  DialContextFunc Dialer() const;

  // --- version negotiation and ping ---

  // Pings the engine (HEAD /_ping, then GET when HEAD fails other than by
  // not connecting or gets a status other than 200 or 500). Both results
  // may be set: an error status gives the headers read and the status
  // check's error. A connection failure gives an empty Ping.
  [[nodiscard]] std::pair<client::Ping, base::Error> Ping(const base::Context& ctx);
  // Pings and settles the version now, unless it is fixed; a failed ping
  // changes nothing.
  void NegotiateAPIVersion(const base::Context& ctx);
  // Settles the version from a ping the caller already has, unless fixed.
  void NegotiateAPIVersionPing(const client::Ping& ping);
  // Fails with `"<feature>" requires API version <required>, but the Velkor
  // daemon API version is <version>` when the version in use is lower than
  // required, or with the ping's error when automatic negotiation fails.
  [[nodiscard]] base::Error NewVersionError(const base::Context& ctx, std::string_view versionRequired,
                                            std::string_view feature);

  // --- event stream ---

  // Follows the engine's event stream on a task of its own. Returns once
  // the engine has answered (or the request failed). The message channel
  // is unbuffered and never closed; the error channel gets exactly one
  // error (a request failure, "EOF" at the end of the stream, a decoding
  // error, or the context's error) and is then closed.
  [[nodiscard]] std::pair<base::Chan<api::types::events::Message>, base::Chan<base::Error>> Events(
      const base::Context& ctx, const api::types::events::ListOptions& options);

  // --- request steps, for the engine operations ---

  // Runs automatic negotiation when it is due: at most once successfully,
  // concurrent first callers ping once. Returns the ping's error.
  [[nodiscard]] base::Error checkVersion(const base::Context& ctx);
  // The request target of a versioned request: basePath, "/v<version>",
  // path (cleaned), then the query in key order. Negotiates first; a failed
  // negotiation leaves the version as it was.
  std::string getAPIPath(const base::Context& ctx, std::string_view path, const base::url::Values& query);

  ServerResponse get(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                     const base::http::Header& headers = {});
  ServerResponse head(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                      const base::http::Header& headers = {});
  // DELETE ("delete" is a keyword here).
  ServerResponse delete_(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                         const base::http::Header& headers = {});
  // POST and PUT with obj as JSON (nullptr, a null pointer or an empty
  // optional: no body). Defined in request_body.h, which callers include.
  template <typename T>
  ServerResponse post(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                      const T& obj, const base::http::Header& headers = {});
  template <typename T>
  ServerResponse put(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                     const T& obj, const base::http::Header& headers = {});
  // POST and PUT with a raw body, streamed. A null body is no body for
  // POST and the empty body (so "text/plain") for PUT.
  ServerResponse postRaw(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                         base::http::BodyPtr body, const base::http::Header& headers = {});
  ServerResponse putRaw(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                        base::http::BodyPtr body, const base::http::Header& headers = {});

  // Builds, sends and checks one versioned request.
  ServerResponse sendRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                             const base::url::Values& query, base::http::BodyPtr body,
                             const base::http::Header& headers);
  // A request for target (path and query) on ctx with the client's and the
  // call's headers, the scheme and address, the placeholder Host for
  // sockets and "text/plain" for a body without a type. Fails with the URL
  // parser's error or an invalid method.
  [[nodiscard]] base::Result<base::http::RequestPtr> buildRequest(const base::Context& ctx, std::string_view method,
                                                                  std::string_view target, base::http::BodyPtr body,
                                                                  const base::http::Header& headers);
  // req with customHTTPHeaders (User-Agent only from API 1.25 on) and then
  // headers set on it, each under its canonical name.
  void addHeaders(base::http::Request& req, const base::http::Header& headers) const;
  // Sends req. A failure comes back as transportError words it.
  [[nodiscard]] base::Result<base::http::ResponsePtr> doRequest(const base::http::RequestPtr& req);

  // An upgraded (101) connection for a versioned POST with body (the text
  // of encodeData, sent as it is; null: the empty body) and headers, which
  // name the body's type (else "text/plain"). Fails with the build error,
  // "cannot connect to the Velkor daemon. Is 'velkor daemon' running on
  // this host?: <dial error>", the exchange's error, or "unable to upgrade
  // to tcp, received <status>".
  [[nodiscard]] base::Result<HijackedResponse> postHijacked(const base::Context& ctx, std::string_view path,
                                                            const base::url::Values& query, base::http::BodyPtr body,
                                                            const base::http::Header& headers);
  // An upgraded connection for a POST to url as it is (no version, no
  // placeholder Host) with protocol proto and headers.
  [[nodiscard]] base::Result<base::net::StreamPtr> DialHijack(const base::Context& ctx, std::string_view url,
                                                              std::string_view proto,
                                                              const base::http::Header& meta);

  // The transport's dial function when it has one and no TLS settings.
  base::net::Dialer dialerFromTransport() const;
  // The transport's TLS settings, if any.
  std::optional<base::net::TLSConfig> tlsConfig() const;

 private:
  Client() = default;
  friend base::Result<std::shared_ptr<Client>> NewClientWithOpts(const std::vector<Opt>& opts);
  friend Opt WithHost(std::string host);
  friend Opt WithVersion(std::string version);
  friend Opt WithTimeout(base::Duration timeout);
  friend Opt WithHTTPHeaders(std::map<std::string, std::string> headers);
  friend Opt WithHTTPClient(std::shared_ptr<base::http::Client> client);
  friend Opt WithDialContext(base::net::Dialer dial);
  friend Opt WithAPIVersionNegotiation();
  friend struct ClientPeer;  // tests

  void setVersion(std::string v);
  // The negotiation rule, applied under negotiateLock.
  void negotiateAPIVersionPing(const client::Ping& ping);

  // URL scheme of every request: "http" or "https".
  std::string scheme;
  // The engine address as given, its protocol ("unix", "tcp", "npipe",
  // ...), its address part and, for TCP, its path prefix.
  std::string host;
  std::string proto;
  std::string addr;
  std::string basePath;
  // Sends every request.
  base::http::Client client;
  // The API version put in request paths; written only under negotiateLock
  // and read under versionMu, so readers never see a torn write.
  mutable std::mutex versionMu;
  std::string version;
  std::map<std::string, std::string> customHTTPHeaders;
  bool manualOverride = false;
  bool negotiateVersion = false;
  // Set once negotiation has succeeded, after version is written.
  std::atomic<bool> negotiated{false};
  std::mutex negotiateLock;
  // The HTTP client's transport when it is a base::http::Transport.
  std::shared_ptr<base::http::Transport> baseTransport;
};

}  // namespace engine::client
