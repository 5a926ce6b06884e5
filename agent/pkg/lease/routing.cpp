#include "agent/pkg/lease/routing.h"

#include <charconv>
#include <string_view>

#include "base/http/request.h"

namespace agent::lease {

namespace {

const base::ContextKey<std::string> hashkey("lease.hash");
const base::ContextKey<int64_t> directRouteKey("lease.direct-route");
const base::ContextKey<bool> diagnosisFlagKey("lease.diagnosis");
const base::ContextKey<bool> internalCallKey("lease.internal-call");
const base::ContextKey<int64_t> indexKey("lease.index");

// A decimal integer in the signed 64-bit range, with an optional sign.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

void AnswerInactive(base::http::ResponseWriter& w) {
  w.WriteHeader(410);
  (void)w.Write(std::string_view(kInactiveContextMessage));
}

class RoutingHandler : public base::http::Handler {
 public:
  RoutingHandler(base::http::HandlerPtr next, int slots) : next_(std::move(next)), slots_(slots) {}

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    std::string hash = r.header.Get(kSessionHashHeader);
    bool diagnosis = r.header.Get(kSelfDiagnosisHeader) == "true";
    bool internal = r.header.Get(kInternalCallHeader) == "true";

    base::Context ctx = DiagnosisContext(r.ctx, diagnosis);
    ctx = InternalCallContext(ctx, internal);
    ctx = RequestHashContext(ctx, hash);

    std::optional<base::url::URL> shortened;
    if (hash.empty()) {
      int64_t slot = 0;
      std::string text = r.url.String();
      size_t first = text.find('/');
      if (first != std::string::npos) {
        size_t second = text.find('/', first + 1);
        std::string_view segment = std::string_view(text).substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        int64_t n = 0;
        if (ParseInt64(segment, &n)) {
          if (!InRange(n)) return AnswerInactive(w);
          std::string rest = second == std::string::npos ? "" : text.substr(second + 1);
          auto parsed = base::http::ParseRequestTarget("/" + rest);
          // The rest came out of a URL that parsed, so it parses again; keep
          // the request as it came if it somehow does not.
          if (parsed) {
            shortened = std::move(*parsed);
            slot = n;
          }
        }
      }
      ctx = DirectRouteContext(ctx, slot);
    }

    std::string slot_header = r.header.Get(kSlotHeader);
    if (!slot_header.empty()) {
      int64_t n = 0;
      if (!ParseInt64(slot_header, &n)) n = 0;
      if (!InRange(n)) return AnswerInactive(w);
      ctx = DirectRouteContext(ctx, n);
    }

    auto next_req = base::http::WithContext(r, ctx);
    if (shortened) next_req->url = std::move(*shortened);
    next_->ServeHTTP(w, *next_req);
  }

 private:
  bool InRange(int64_t n) const { return n >= 0 && n < slots_; }

  base::http::HandlerPtr next_;
  int slots_;
};

}  // namespace

Middleware NewRoutingContextMiddleware(int slots) {
  return [slots](base::http::HandlerPtr next) { return Wrap(std::move(next), slots); };
}

base::http::HandlerPtr Wrap(base::http::HandlerPtr next, int slots) {
  return std::make_shared<RoutingHandler>(std::move(next), slots);
}

base::Context RequestHashContext(const base::Context& ctx, std::string hash) {
  return base::WithValue(ctx, hashkey, std::move(hash));
}

std::string GetRequestHash(const base::Context& ctx) {
  const std::string* v = ctx.Value(hashkey);
  return v ? *v : std::string();
}

base::Context DirectRouteContext(const base::Context& ctx, int64_t slot) {
  return base::WithValue(ctx, directRouteKey, slot);
}

std::pair<int64_t, bool> IsDirectRoute(const base::Context& ctx) {
  const int64_t* v = ctx.Value(directRouteKey);
  if (!v) return {0, false};
  return {*v, true};
}

base::Context DiagnosisContext(const base::Context& ctx, bool flag) {
  return base::WithValue(ctx, diagnosisFlagKey, flag);
}

bool IsDiagnosisLease(const base::Context& ctx) {
  const bool* v = ctx.Value(diagnosisFlagKey);
  return v && *v;
}

base::Context InternalCallContext(const base::Context& ctx, bool flag) {
  return base::WithValue(ctx, internalCallKey, flag);
}

bool IsInternalCall(const base::Context& ctx) {
  const bool* v = ctx.Value(internalCallKey);
  return v && *v;
}

base::Context IndexContext(const base::Context& ctx, int64_t index) { return base::WithValue(ctx, indexKey, index); }

int64_t GetIndex(const base::Context& ctx) {
  if (const int64_t* v = ctx.Value(indexKey)) return *v;
  return IsDirectRoute(ctx).first;
}

}  // namespace agent::lease
