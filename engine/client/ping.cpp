/*
 * Asks an engine about itself with a HEAD request and reads the result from the answer's headers.
 * When HEAD brings neither a 200 nor a 500, the same request is sent again as GET. Both ways end
 * in one header parser and one status check, so a caller can receive filled fields together with
 * an error.
 */
#include "engine/client/ping.h"

#include "base/url/path.h"
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

Ping parsePingHeaders(const base::http::Header& header) {
  Ping p;
  p.APIVersion = header.Get("Api-Version");
  p.OSType = header.Get("Ostype");
  p.Experimental = header.Get("Velkor-Experimental") == "true";
  p.BuilderVersion = header.Get("Builder-Version");
  std::string drove = header.Get("Drove");
  if (!drove.empty()) {
    size_t slash = drove.find('/');
    api::types::drove::Status s;
    s.NodeState = drove.substr(0, slash);
    // "active/manager" gives state "active" and true; plain "active" has no slash, so the whole
    // text is the state and the flag is false.
    s.ControlAvailable = slash != std::string::npos && drove.substr(slash + 1) == "manager";
    p.DroveStatus = std::move(s);
  }
  return p;
}

namespace {

std::pair<Ping, base::Error> ParsePingResponse(const base::http::ResponsePtr& resp) {
  Ping p = parsePingHeaders(resp->header);
  return {std::move(p), checkResponseErr(resp)};
}

}  // namespace

std::pair<Ping, base::Error> Client::Ping(const base::Context& ctx) {
  // No version in the path: the ping is how the version is found.
  auto req = buildRequest(ctx, "HEAD", base::url::JoinPaths({basePath, "/_ping"}), nullptr, {});
  if (!req) return {client::Ping{}, req.error()};
  auto resp = doRequest(*req);
  if (!resp) {
    // Only a failed connection ends the call here; after another error GET still gets its try.
    if (IsErrConnectionFailed(resp.error())) return {client::Ping{}, resp.error()};
  } else if ((*resp)->status == 200 || (*resp)->status == 500) {
    auto out = ParsePingResponse(*resp);
    ensureReaderClosed(*resp);
    return out;
  } else {
    ensureReaderClosed(*resp);
  }
  // Something answered, but not to HEAD (a proxy, an older engine): GET.
  auto get = std::make_shared<base::http::Request>(**req);
  get->method = "GET";
  auto getResp = doRequest(get);
  if (!getResp) return {client::Ping{}, getResp.error()};
  auto out = ParsePingResponse(*getResp);
  ensureReaderClosed(*getResp);
  return out;
}

}  // namespace engine::client
