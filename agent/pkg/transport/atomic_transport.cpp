/*
 * Decorates outgoing requests with credentials and extra headers, and keeps both from following a
 * redirect to another origin. GuardRedirect stores the first request's origin in the context of
 * each redirected one; atomicTransport compares it with the current URL, and
 * withFileSupportTransport takes its mere presence as the mark of a redirect. A client thus needs
 * GuardRedirect installed for either check to work.
 */
#include "agent/pkg/version/version.h"
#include "agent/pkg/transport/round_trippers.h"
#include "base/strings.h"

namespace agent::transport {

Origin OriginOf(const base::url::URL& u) {
  Origin o{base::ToLower(u.scheme), base::ToLower(u.Hostname()), u.Port()};
  if (o.port.empty()) {
    if (o.scheme == "http") o.port = "80";
    else if (o.scheme == "https") o.port = "443";
  }
  return o;
}

const base::ContextKey<Origin>& ChainOriginKey() {
  static const base::ContextKey<Origin> key("cloud request origin");
  return key;
}

bool LeftItsOrigin(const base::http::Request& req) {
  const Origin* start = req.ctx.Value(ChainOriginKey());
  return start && *start != OriginOf(req.url);
}

const base::Error& ErrFileRedirect() {
  static const base::Error& e = *new base::Error(base::Sentinel("redirect to a file URL refused"));
  return e;
}

base::http::CheckRedirectFunc GuardRedirect(base::http::CheckRedirectFunc rule) {
  return [rule = std::move(rule)](base::http::Request& next, const std::vector<base::http::RequestPtr>& via) {
    if (next.url.scheme == "file") return ErrFileRedirect();
    // The origin comes from the chain's first request, not the previous hop, and is set before the
    // rule runs.
    next.ctx = base::WithValue(next.ctx, ChainOriginKey(), OriginOf(via.front()->url));
    return rule ? rule(next, via) : base::http::DefaultCheckRedirect(next, via);
  };
}

base::Result<base::http::ResponsePtr> atomicTransport::RoundTrip(const base::http::RequestPtr& req) {
  auto out = std::make_shared<base::http::Request>(*req);
  if (!LeftItsOrigin(*req)) {
    if (auth_) {
      auto t = auth_->Token(req->ctx);
      if (!t) {
        // The inner transport is not reached on this path, so the body is closed here.
        if (req->body) req->body->Close().Ignore();
        return base::Wrap(t.error(), "authorize request");
      }
      out->header.Set("Authorization", t->Type() + " " + t->AccessToken);
    }
    for (const auto& h : headers_) {
      auto [name, value] = h();
      if (!name.empty() && !value.empty()) out->header.Add(name, std::move(value));
    }
  }
  out->header.Add("User-Agent", version::UserAgent());
  return inner_->RoundTrip(out);
}

base::Result<base::http::ResponsePtr> withFileSupportTransport::RoundTrip(const base::http::RequestPtr& req) {
  if (req->url.scheme != "file") return inner_->RoundTrip(req);
  // Only a request made for a file reads one, never a redirect to it.
  if (req->ctx.Value(ChainOriginKey())) {
    if (req->body) req->body->Close().Ignore();
    return ErrFileRedirect();
  }
  return ServeFile(req);
}

}  // namespace agent::transport
