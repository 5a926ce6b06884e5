#include "agent/pkg/lease/routing.h"

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <type_traits>
#include <optional>
#include <string_view>

#include "base/http/request.h"
#include "base/strings.h"

namespace agent::lease {

namespace {

// The routing context as one value, so that the middleware adds one layer
// to a request's context, not one per field. Each setter stores a copy of
// the nearest value with its field changed: the nearest layer holds it all.
struct Routing {
  std::string hash;
  bool has_direct = false;
  int64_t direct = 0;
  bool diagnosis = false;
  bool internal = false;
};

// Routing as a context value of one word, which the context's node holds
// itself: the flags and a slot that fits 32 bits inline, a hash (or a slot
// that does not fit) in a block of its own. Most calls carry no hash, so the
// layer the middleware adds allocates nothing more than the node.
class RoutingValue {
 public:
  explicit RoutingValue(Routing&& r) {
    if (r.hash.empty() && r.direct >= INT32_MIN && r.direct <= INT32_MAX) {
      bits_ = kInline | (r.has_direct ? kHasDirect : 0) | (r.diagnosis ? kDiagnosis : 0) |
              (r.internal ? kInternal : 0) | uint64_t{static_cast<uint32_t>(static_cast<int32_t>(r.direct))} << 32;
    } else {
      bits_ = reinterpret_cast<uintptr_t>(new Block{{1}, std::move(r)});
    }
  }
  RoutingValue(const RoutingValue& o) noexcept : bits_(o.bits_) {
    if (Block* b = block()) b->refs.fetch_add(1, std::memory_order_relaxed);
  }
  RoutingValue(RoutingValue&& o) noexcept : bits_(std::exchange(o.bits_, kInline)) {}
  RoutingValue& operator=(const RoutingValue&) = delete;
  ~RoutingValue() {
    if (Block* b = block(); b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
  }

  std::string_view hash() const {
    const Block* b = block();
    return b ? std::string_view(b->r.hash) : std::string_view();
  }
  bool has_direct() const { return Flag(kHasDirect, &Routing::has_direct); }
  int64_t direct() const {
    if (const Block* b = block()) return b->r.direct;
    return static_cast<int32_t>(static_cast<uint32_t>(bits_ >> 32));
  }
  bool diagnosis() const { return Flag(kDiagnosis, &Routing::diagnosis); }
  bool internal() const { return Flag(kInternal, &Routing::internal); }

  Routing Get() const {
    if (const Block* b = block()) return b->r;
    return Routing{"", has_direct(), direct(), diagnosis(), internal()};
  }

 private:
  struct Block {
    std::atomic<int> refs;
    Routing r;
  };
  static constexpr uintptr_t kInline = 1, kHasDirect = 2, kDiagnosis = 4, kInternal = 8;

  Block* block() const { return bits_ & kInline ? nullptr : reinterpret_cast<Block*>(bits_); }
  bool Flag(uintptr_t bit, bool Routing::*field) const {
    if (const Block* b = block()) return b->r.*field;
    return bits_ & bit;
  }

  // Inline when bit 0 is set: the flags in bits 1 to 3, the slot in the
  // upper half. Else the block's address.
  uintptr_t bits_ = kInline;
};
static_assert(sizeof(uintptr_t) == 8 && sizeof(RoutingValue) == sizeof(void*) &&
              std::is_nothrow_move_constructible_v<RoutingValue>);

const base::ContextKey<RoutingValue> routingKey("lease.routing");
const base::ContextKey<int64_t> indexKey("lease.index");

const RoutingValue* RoutingOf(const base::Context& ctx) { return ctx.Value(routingKey); }

// ctx with the routing value that edit makes of the nearest one.
template <typename F>
base::Context WithRouting(const base::Context& ctx, F edit) {
  const RoutingValue* cur = RoutingOf(ctx);
  Routing next = cur ? cur->Get() : Routing{};
  edit(next);
  return base::WithValue(ctx, routingKey, RoutingValue(std::move(next)));
}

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

// False when u's text surely has no numeric first segment: a server's
// path whose first segment starts with neither a digit nor a sign (an
// escape starts with '%', which does not parse either).
bool MayHaveSlotPrefix(const base::url::URL& u) {
  const std::string& p = u.path;
  if (u.IsAbs() || !u.opaque.empty() || p.empty() || p[0] != '/') return true;
  if (p.size() == 1) return false;
  char c = p[1];
  return (c >= '0' && c <= '9') || c == '+' || c == '-';
}

void AnswerInactive(base::http::ResponseWriter& w) {
  w.WriteHeader(410);
  (void)w.Write(std::string_view(kInactiveContextMessage));
}

class RoutingHandler : public base::http::Handler {
 public:
  RoutingHandler(base::http::HandlerPtr next, int slots) : next_(std::move(next)), slots_(slots) {}

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    // Only an outer direct slot carries over: hash and flags are this
    // request's own.
    Routing rt;
    if (const RoutingValue* outer = RoutingOf(r.ctx)) {
      rt.has_direct = outer->has_direct();
      rt.direct = outer->direct();
    }
    // One look over the fields for the four headers, no lookup per name.
    const std::string* slot_value = nullptr;
    for (const auto& f : r.header.fields()) {
      if (f.values.empty()) continue;
      const std::string& v = f.values.front();
      if (base::EqualFold(f.key, kSessionHashHeader)) rt.hash = v;
      else if (base::EqualFold(f.key, kSelfDiagnosisHeader)) rt.diagnosis = v == "true";
      else if (base::EqualFold(f.key, kInternalCallHeader)) rt.internal = v == "true";
      else if (base::EqualFold(f.key, kSlotHeader)) slot_value = &v;
    }

    std::optional<base::url::URL> shortened;
    if (rt.hash.empty()) {
      int64_t slot = 0;
      if (MayHaveSlotPrefix(r.url)) {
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
      }
      rt.has_direct = true;
      rt.direct = slot;
    }

    if (slot_value && !slot_value->empty()) {
      int64_t n = 0;
      if (!ParseInt64(*slot_value, &n)) n = 0;
      if (!InRange(n)) return AnswerInactive(w);
      rt.has_direct = true;
      rt.direct = n;
    }

    // The request is the serving task's own (as a router's is): its
    // context and URL change in place, no copy of it is made.
    r.ctx = base::WithValue(r.ctx, routingKey, RoutingValue(std::move(rt)));
    if (shortened) r.url = std::move(*shortened);
    next_->ServeHTTP(w, r);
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
  return WithRouting(ctx, [&](Routing& r) { r.hash = std::move(hash); });
}

std::string GetRequestHash(const base::Context& ctx) {
  const RoutingValue* v = RoutingOf(ctx);
  return v ? std::string(v->hash()) : std::string();
}

base::Context DirectRouteContext(const base::Context& ctx, int64_t slot) {
  return WithRouting(ctx, [&](Routing& r) {
    r.has_direct = true;
    r.direct = slot;
  });
}

std::pair<int64_t, bool> IsDirectRoute(const base::Context& ctx) {
  const RoutingValue* v = RoutingOf(ctx);
  if (!v || !v->has_direct()) return {0, false};
  return {v->direct(), true};
}

base::Context DiagnosisContext(const base::Context& ctx, bool flag) {
  return WithRouting(ctx, [&](Routing& r) { r.diagnosis = flag; });
}

bool IsDiagnosisLease(const base::Context& ctx) {
  const RoutingValue* v = RoutingOf(ctx);
  return v && v->diagnosis();
}

base::Context InternalCallContext(const base::Context& ctx, bool flag) {
  return WithRouting(ctx, [&](Routing& r) { r.internal = flag; });
}

bool IsInternalCall(const base::Context& ctx) {
  const RoutingValue* v = RoutingOf(ctx);
  return v && v->internal();
}

base::Context IndexContext(const base::Context& ctx, int64_t index) { return base::WithValue(ctx, indexKey, index); }

int64_t GetIndex(const base::Context& ctx) {
  if (const int64_t* v = ctx.Value(indexKey)) return *v;
  return IsDirectRoute(ctx).first;
}

}  // namespace agent::lease
