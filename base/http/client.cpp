/*
 * Sends a request and follows its redirects in one loop, in Do. Each round sends the current
 * request and lets PlanRedirect judge the answer; if it is to be followed, the next round builds a
 * new request from Location, asks the redirect check, finishes off the old answer and sends again.
 * Every return from Do passes through BoundByTimeout, which ties the time-out to the life of the
 * answer's body. Get, Head and Post build a request and hand it to Do.
 */
#include "base/http/client.h"

#include "base/http/status.h"
#include "base/strings.h"

namespace base::http {

namespace {

constexpr size_t kMaxBodySlurp = 2 << 10;

// The method as error texts show it: "DELETE" gives "Delete", and an empty method counts as GET.
std::string Op(const std::string& method) {
  std::string m = method.empty() ? "GET" : method;
  return m[0] + ToLower(std::string_view(m).substr(1));
}

// Masks the password in a copy, so the address used for the request keeps it. An address with only
// a user name is left as it is.
std::string Redacted(const url::URL& u) {
  url::URL v = u;
  if (v.user && v.user->Password()) v.user = url::UserPassword(v.user->Username(), "xxxxx");
  return v.String();
}

Error URLError(const std::string& method, const std::string& url, const Error& err) {
  return Wrapf(err, "{} {}", Op(method), Quote(url));
}

// The dot before the suffix is what makes it a subdomain: "a.example.com" belongs to
// "example.com", "badexample.com" does not. The comparison is by exact bytes, so callers
// lower-case both names first.
bool DomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// Credentials follow a redirect only to the same host or a subdomain of it.
bool CopyHeaderOnRedirect(const std::string& key, const url::URL& from, const url::URL& to) {
  // Names are matched exactly as spelled here, which relies on header keys being stored in this
  // casing.
  if (key != "Authorization" && key != "Www-Authenticate" && key != "Cookie" && key != "Cookie2") return true;
  std::string ihost = ToLower(from.Hostname());
  std::string dhost = ToLower(to.Hostname());
  return DomainOrSubdomain(dhost, ihost);
}

// Ends the client's time-out once the body is done with.
class CancelOnCloseBody : public ReadCloser {
 public:
  CancelOnCloseBody(BodyPtr body, CancelFunc cancel) : body_(std::move(body)), cancel_(std::move(cancel)) {}
  // Covers a caller that drops the body without closing it. The end of the body, Close and the
  // destructor may each call cancel_, so it must bear being called repeatedly.
  ~CancelOnCloseBody() override { cancel_(); }
  Result<size_t> Read(char* p, size_t n) override {
    auto r = body_->Read(p, n);
    // Only the end of the body cancels here; after another error that is left to Close or the
    // destructor.
    if (!r && Is(r.error(), ErrEOF())) cancel_();
    return r;
  }
  Error Close() override {
    Error err = body_->Close();
    cancel_();
    return err;
  }

 private:
  BodyPtr body_;
  CancelFunc cancel_;
};

struct RedirectPlan {
  bool follow = false;
  std::string method;
  bool include_body = false;
};

// method is that of the request just answered, while first opened the chain and is the one that
// can supply the body again. A POST answered with 302 goes on as a GET without a body; answered
// with 307 it stays a POST and takes its body along. HEAD stays HEAD in both cases.
RedirectPlan PlanRedirect(const std::string& method, const Response& resp, const Request& first) {
  RedirectPlan p;
  switch (resp.status) {
    case kStatusMovedPermanently:
    case kStatusFound:
    case kStatusSeeOther:
      p.follow = true;
      p.method = (method == "GET" || method == "HEAD") ? method : "GET";
      break;
    case kStatusTemporaryRedirect:
    case kStatusPermanentRedirect:
      p.follow = true;
      p.method = method;
      p.include_body = true;
      // A body that cannot be sent again ends the chain with this answer.
      if (!first.get_body && first.body && first.content_length != 0) p.follow = false;
      break;
    default:
      break;
  }
  return p;
}

// An HTTP/1.1 connection can carry another exchange only after the body is read to its end, so a
// short rest is read and thrown away. A body declared as 5000 bytes is closed unread, and one of
// unknown length is read for at most 2048 bytes.
void SlurpAndClose(Response& resp) {
  if (resp.content_length == -1 || resp.content_length <= static_cast<int64_t>(kMaxBodySlurp)) {
    char buf[kMaxBodySlurp];
    size_t got = 0;
    while (got < sizeof buf) {
      // Each read overwrites the last one; only the count matters.
      auto n = resp.body->Read(buf, sizeof buf - got);
      if (!n) break;
      got += *n;
    }
  }
  resp.body->Close().Ignore();
}

}  // namespace

// A redirect check returns this to make Do give back the redirect answer itself, with its body
// still open.
const Error& ErrUseLastResponse() {
  static const Error& e = *new Error(Sentinel("net/http: use last response"));
  return e;
}

Error DefaultCheckRedirect(Request&, const std::vector<RequestPtr>& via) {
  // via holds the requests already sent, so its size is 1 at the first redirect. The ninth
  // redirect is followed and the tenth refused, after ten requests.
  if (via.size() >= 10) return New("stopped after 10 redirects");
  return Error();
}

RoundTripperPtr Client::EffectiveTransport() const { return transport ? transport : DefaultTransport(); }

void Client::CloseIdleConnections() const {
  // A transport of another type gives a null cast, and the call does nothing.
  if (auto t = std::dynamic_pointer_cast<Transport>(EffectiveTransport())) t->CloseIdleConnections();
}

namespace {

// The time-out's context ends with the answer's body, or at once on failure.
Result<ResponsePtr> BoundByTimeout(Result<ResponsePtr> r, const CancelFunc& cancel) {
  // An empty cancel means no time-out was set, and the answer keeps its own body.
  if (!cancel) return r;
  if (!r) {
    cancel();
    return r;
  }
  (*r)->body = std::make_shared<CancelOnCloseBody>((*r)->body, cancel);
  return r;
}

// The request a redirect from req (answered by resp) to `to` leads to: the
// method and body as the plan says, the header fields that may follow the
// new address, and a Referer unless that would leak https into http.
Result<RequestPtr> RedirectRequest(const Request& req, const Response& resp, const Request& first, const url::URL& to,
                                   const std::string& loc, const url::URL& prev) {
  // Do has already found follow true for these same arguments, so only the method and the body are
  // taken from the plan.
  RedirectPlan plan = PlanRedirect(req.method, resp, first);
  auto next = std::make_shared<Request>();
  next->method = plan.method;
  next->url = to;
  // This context carries the time-out, if there is one, so all requests of the chain share a
  // single deadline.
  next->ctx = first.ctx;
  if (!req.host.empty() && req.host != req.url.HostPort()) {
    // A host set apart from the address is kept only for a relative Location, which stays on the
    // same server; an absolute one names its own host.
    if (auto rel = url::Parse(loc); rel && !rel->IsAbs()) next->host = req.host;
  }
  if (plan.include_body && first.get_body) {
    // The earlier body may be used up by now, so a new one is made for this request.
    auto b = first.get_body();
    if (!b) return b.error();
    next->body = *b;
    next->content_length = first.content_length;
    next->get_body = first.get_body;
  }
  for (const auto& f : first.header.fields()) {
    if (CopyHeaderOnRedirect(f.key, first.url, next->url)) next->header.SetValues(f.key, f.values);
  }
  // This comes after the copying above, so a Referer the caller set on the first request wins.
  if (!(prev.scheme == "https" && next->url.scheme == "http") && !next->header.Has("Referer")) {
    url::URL ref = prev;
    ref.user.reset();
    ref.fragment.clear();
    next->header.Set("Referer", ref.String());
  }
  return next;
}

}  // namespace

Result<ResponsePtr> Client::Do(const RequestPtr& first_in) const {
  // No copy of the handle: tasks sharing a transport would all write its
  // count. The client (or the process, for the default) keeps it alive.
  RoundTripper* rt = transport ? transport.get() : DefaultTransport().get();
  RequestPtr first = first_in;
  CancelFunc cancel;
  // Zero or less means no time-out. Otherwise the time runs over the whole chain and the reading
  // of the last body, not over each request anew.
  if (timeout.count() > 0) {
    auto [c, f] = WithTimeout(first_in->ctx, timeout);
    cancel = f;
    first = WithContext(*first_in, c);
  }
  auto done = [&](Result<ResponsePtr> r) { return BoundByTimeout(std::move(r), cancel); };

  // The requests made so far, filled only once a redirect is followed.
  std::vector<RequestPtr> via;
  RequestPtr req = first;
  ResponsePtr resp;
  for (;;) {
    // Empty in the first round; later it is the redirect answer that the last round decided to
    // follow.
    if (resp) {
      via.push_back(req);
      std::string loc = resp->header.Get("Location");
      // Some servers send 3xx without a Location: that answer is the result.
      if (loc.empty()) return done(resp);
      auto u = req->url.Parse(loc);
      if (!u) {
        resp->body->Close().Ignore();
        return done(URLError(first->method, Redacted(req->url),
                             Errorf("failed to parse Location header {}: {}", Quote(loc), u.error().Message())));
      }
      auto made = RedirectRequest(*req, *resp, *first, *u, loc, via.back()->url);
      if (!made) {
        resp->body->Close().Ignore();
        return done(URLError(first->method, Redacted(req->url), made.error()));
      }
      RequestPtr next = *made;
      CheckRedirectFunc check = check_redirect ? check_redirect : DefaultCheckRedirect;
      Error err = check(*next, via);
      // Must come before SlurpAndClose, because the caller gets this answer with its body unread.
      if (Is(err, ErrUseLastResponse())) return done(resp);
      SlurpAndClose(*resp);
      if (err) {
        // next will not be sent, so nobody else would close the body made for it.
        if (next->body) next->body->Close().Ignore();
        return done(URLError(first->method, loc, err));
      }
      req = next;
    }
    auto r = rt->RoundTrip(req);
    if (!r) return done(URLError(first->method, Redacted(req->url), r.error()));
    resp = *r;
    if (!PlanRedirect(req->method, *resp, *first).follow) return done(resp);
  }
}

Result<ResponsePtr> Client::Get(const Context& ctx, std::string_view url) const {
  auto req = NewRequest(ctx, "GET", url);
  // This error comes back as it is, without the method and address that Do puts on its own.
  if (!req) return req.error();
  return Do(*req);
}

Result<ResponsePtr> Client::Head(const Context& ctx, std::string_view url) const {
  auto req = NewRequest(ctx, "HEAD", url);
  if (!req) return req.error();
  return Do(*req);
}

Result<ResponsePtr> Client::Post(const Context& ctx, std::string_view url, const std::string& content_type,
                                 BodyPtr body, int64_t content_length) const {
  auto req = NewRequest(ctx, "POST", url, std::move(body), content_length);
  if (!req) return req.error();
  // An empty content_type leaves the field unset rather than sending it empty.
  if (!content_type.empty()) (*req)->header.Set("Content-Type", content_type);
  return Do(*req);
}

}  // namespace base::http
