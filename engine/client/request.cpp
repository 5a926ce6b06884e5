// Building, sending and checking the client's requests.
#include "base/net/addr.h"
#include "engine/api/types/versions/compare.h"
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

namespace {
// The Host sent over a socket, where no host name means anything; any name
// under the reserved ".localhost" domain would do.
constexpr char kSocketHost[] = "api.velkor.localhost";
}  // namespace

void Client::addHeaders(base::http::Request& req, const base::http::Header& headers) const {
  // Engines before 1.25 refuse a client that names itself differently.
  bool oldEngine = api::types::versions::LessThan(ClientVersion(), "1.25");
  for (const auto& [k, v] : customHTTPHeaders) {
    if (oldEngine && base::http::CanonicalHeaderKey(k) == "User-Agent") continue;
    req.header.Set(k, v);
  }
  for (const auto& f : headers.fields()) req.header.SetValues(f.key, f.values);
}

base::Result<base::http::RequestPtr> Client::buildRequest(const base::Context& ctx, std::string_view method,
                                                          std::string_view target, base::http::BodyPtr body,
                                                          const base::http::Header& headers) {
  auto u = base::url::Parse(target);
  if (!u) return u.error();
  const bool hasBody = body != nullptr;
  // The placeholder URL only gets the body's length worked out; the real
  // one follows.
  auto r = base::http::NewRequest(ctx, std::string(method), "http://localhost/", std::move(body));
  if (!r) return r.error();
  base::http::RequestPtr req = *r;
  req->url = std::move(*u);
  addHeaders(*req, headers);

  req->url.scheme = scheme;
  if (proto == "unix" || proto == "npipe") {
    // A socket path is no host name: it stays in the URL (for messages and
    // the connection pool) and the Host header gets the placeholder.
    req->url.host = addr;
    req->url.port.clear();
    req->host = kSocketHost;
  } else {
    if (auto hp = base::net::SplitHostPort(addr)) {
      req->url.host = hp->host;
      req->url.port = hp->port;
    } else {
      req->url.host = addr;
      req->url.port.clear();
    }
    req->host.clear();
  }
  if (hasBody && !req->header.Has("Content-Type")) req->header.Set("Content-Type", "text/plain");
  return req;
}

base::Result<base::http::ResponsePtr> Client::doRequest(const base::http::RequestPtr& req) {
  auto resp = client.Do(req);
  if (!resp) return transportError(scheme, host, resp.error());
  return *resp;
}

ServerResponse Client::sendRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                                   const base::url::Values& query, base::http::BodyPtr body,
                                   const base::http::Header& headers) {
  auto req = buildRequest(ctx, method, getAPIPath(ctx, path, query), std::move(body), headers);
  if (!req) return {nullptr, req.error()};
  auto resp = doRequest(*req);
  if (!resp) return {nullptr, resp.error()};
  return {*resp, checkResponseErr(*resp)};
}

ServerResponse Client::get(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                           const base::http::Header& headers) {
  return sendRequest(ctx, "GET", path, query, nullptr, headers);
}

ServerResponse Client::head(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                            const base::http::Header& headers) {
  return sendRequest(ctx, "HEAD", path, query, nullptr, headers);
}

ServerResponse Client::delete_(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                               const base::http::Header& headers) {
  return sendRequest(ctx, "DELETE", path, query, nullptr, headers);
}

ServerResponse Client::postRaw(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                               base::http::BodyPtr body, const base::http::Header& headers) {
  return sendRequest(ctx, "POST", path, query, std::move(body), headers);
}

ServerResponse Client::putRaw(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                              base::http::BodyPtr body, const base::http::Header& headers) {
  if (!body) body = base::http::StringBody("");
  return sendRequest(ctx, "PUT", path, query, std::move(body), headers);
}

}  // namespace engine::client
