#include "agent/pkg/transport/request.h"

#include "base/check.h"

namespace agent::transport {

base::Result<std::string> GetJSON(const base::Context& ctx, const base::http::Client& client,
                                  const base::url::URL& url) {
  auto req = base::http::NewRequest(ctx, "GET", url.String());
  if (!req) return req.error();
  (*req)->header.Set("Accept", "application/json");
  auto resp = client.Do(*req);
  if (!resp) return resp.error();
  const int status = (*resp)->status;
  if (status < 200 || status > 204) {
    // Drained a little so the connection may be kept.
    (void)base::ReadAllLimited(*(*resp)->body, 512);
    (*resp)->body->Close().Ignore();
    return base::Errorf("response error for {}: unexpected status: {}", url.Redacted(), status);
  }
  // Closed unread past the limit: the rest of a huge answer is not fetched.
  auto body = base::ReadAllLimited(*(*resp)->body, kMaxAnswer);
  (*resp)->body->Close().Ignore();
  if (!body) return base::Wrapf(body.error(), "read answer of GET {}", url.Redacted());
  return body;
}

base::url::URL MustParseURL(const logs::Slog& logger, const std::string& text, const char* message) {
  auto u = base::url::Parse(text);
  if (!u) {
    logger.Error(message, "default_url", text, "err", u.error());
    base::Fatal("{}: {}", message, u.error().Message());
  }
  return *u;
}

}  // namespace agent::transport
