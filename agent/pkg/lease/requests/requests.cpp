/*
 * Turns the settings held in a Builder into one HTTP exchange. Fetch builds the URL and then the
 * request, sends it, runs the status checks and last the body handling; the first step that fails
 * ends the run, its error wrapped in that step's kind. Fetch only reads the Builder, so a second
 * call starts again from the same settings.
 */
#include "agent/pkg/lease/requests/requests.h"

#include <algorithm>

#include "base/http/status.h"
#include "base/io.h"

namespace agent::lease::requests {

namespace {

// The kind's name is also the text put in front: a cause "x" under ErrHandler reads "ErrHandler:
// x".
base::Error StepError(const base::Error& cause, const base::Kind& kind) {
  return base::WrapKind(cause, kind, kind.name);
}

// The client's failure as a URLError: its text stays, its cause is what
// the client wrapped.
base::Error AsURLError(const std::string& method, const base::url::URL& u, const base::Error& err) {
  // An error that wraps nothing stands as its own cause.
  std::vector<base::Error> inner = err.Unwrap();
  base::Error cause = inner.empty() ? err : inner.front();
  std::string op = method.empty() ? "Get" : method;
  // op has at least one character here, so begin() + 1 is in range; "POST" becomes "Post".
  std::transform(op.begin() + 1, op.end(), op.begin() + 1, [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return base::Make<URLError>(op, u.Redacted(), cause, err.Message());
}

}  // namespace

std::string StatusLine(const base::http::Response& resp) {
  std::string text = resp.status_text.empty() ? base::http::StatusText(resp.status) : resp.status_text;
  return fmt::format("{} {}", resp.status, text);
}

base::Error DefaultValidator(base::http::Response& resp) {
  if (resp.status >= 200 && resp.status <= 204) return base::Error();
  // A response without its request still gives the error, with an empty URL in the text.
  std::string where = resp.request ? resp.request->url.Redacted() : std::string();
  return base::WrapWithText(base::Make<ResponseError>(where),
                            fmt::format("response error for {}: unexpected status: {}", where, resp.status));
}

Validator CheckStatus(std::vector<int> codes) {
  // The list moves into the closure, so it outlives this call. An empty list refuses every status.
  return [codes = std::move(codes)](base::http::Response& resp) -> base::Error {
    if (std::find(codes.begin(), codes.end(), resp.status) != codes.end()) return base::Error();
    std::string where = resp.request ? resp.request->url.Redacted() : std::string();
    return base::WrapWithText(base::Make<ResponseError>(where),
                              fmt::format("response error for {}: unexpected status: {}", where, resp.status));
  };
}

base::Result<std::string> Builder::ReadBody(base::http::Response& resp) {
  return base::ReadAllLimited(*resp.body, kMaxBodySize);
}

base::Error Builder::Discard(base::http::Response& resp) {
  char buf[16 * 1024];
  for (;;) {
    // The end of the body arrives as an EOF error, so the loop leaves only through an error.
    auto n = resp.body->Read(buf, sizeof buf);
    if (!n) return base::Is(n.error(), base::ErrEOF()) ? base::Error() : n.error();
  }
}

base::Result<base::url::URL> Builder::URL() const {
  std::string text = base_;
  // "host/path" has no scheme and no host: read it as an https address.
  if (text.find("://") == std::string::npos && text.rfind("//", 0) != 0) text = "https://" + text;
  auto u = base::url::Parse(text);
  if (!u) {
    std::vector<base::Error> inner = u.error().Unwrap();
    base::Error cause = inner.empty() ? u.error() : inner.front();
    return StepError(base::Make<URLError>("parse", base_, cause, u.error().Message()), ErrURL);
  }
  // Reached by a text such as "//host/x", which the step above leaves as it is.
  if (u->scheme.empty()) u->scheme = "https";
  if (has_path_) {
    u->path = path_;
    u->raw_path.clear();
  }
  if (has_raw_query_) u->raw_query = raw_query_;
  // Parameters go over the query chosen so far: "b=2&a=1" with Param("a", "3") gives "a=3&b=2".
  // Without parameters the query keeps its text and order.
  if (!params_.empty()) {
    base::url::Values q = u->Query();
    for (const auto& [k, v] : params_) q.Set(k, v);
    u->raw_query = q.Encode();
  }
  return *u;
}

base::Error Builder::Fetch(const base::Context& ctx) const {
  // Checked first, so a body that failed to encode is reported before a bad URL and nothing is
  // sent.
  if (body_err_) return StepError(body_err_, ErrRequest);
  auto u = URL();
  if (!u) return u.error();
  auto req = base::http::NewRequest(ctx, method_, u->String(),
                                    has_body_ ? base::http::StringBody(body_) : nullptr);
  if (!req) return StepError(req.error(), ErrRequest);
  // Set replaces, so a header added twice goes out with its last value.
  for (const auto& [k, v] : headers_) (*req)->header.Set(k, v);

  auto resp = client_.Do(*req);
  if (!resp) return StepError(AsURLError(method_, *u, resp.error()), ErrTransport);
  base::http::Response& r = **resp;
  // From here on every return closes the body; an error in closing does not change the result.
  struct Closer {
    base::http::Response& r;
    ~Closer() { r.body->Close().Ignore(); }
  } closer{r};

  if (validators_.empty()) {
    // A refused answer's body is not drained: the service may hold it open.
    if (auto err = DefaultValidator(r)) {
      return StepError(err, ErrValidator);
    }
  }
  for (const auto& v : validators_) {
    if (auto err = v(r)) {
      return StepError(err, ErrValidator);
    }
  }
  if (handler_) {
    if (auto err = handler_(r)) return StepError(err, ErrHandler);
    return base::Error();
  }
  // A body that breaks off while being dropped is an ErrHandler too, though no handler was set.
  if (auto err = Discard(r)) return StepError(err, ErrHandler);
  return base::Error();
}

}  // namespace agent::lease::requests
