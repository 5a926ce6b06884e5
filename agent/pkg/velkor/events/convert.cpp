/*
 * Builds the record that is submitted for one engine event: every text is cut to a byte limit, and
 * only the attributes whose key passes a filter are copied.
 */
#include "agent/pkg/velkor/events/listener.h"

namespace agent::velkor::events {

namespace {

// Limits count bytes and are inclusive: a 32-byte type passes whole, a 33-byte one loses its last
// byte.
constexpr size_t kLeaseIDLimit = 128;
constexpr size_t kTypeLimit = 32;
constexpr size_t kActionLimit = 4095;
constexpr size_t kActorIDLimit = 128;
constexpr size_t kScopeLimit = 32;
constexpr size_t kRuntimeLimit = 32;
constexpr size_t kAttrKeyLimit = 128;
constexpr size_t kAttrValueLimit = 16384;

// The first n bytes (a cut may fall inside a multi-byte character).
std::string Cut(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n); }

bool Sent(const std::string& key) {
  auto starts = [&](const char* p) { return key.rfind(p, 0) == 0; };
  // The first three match as prefixes, "image" only as the whole key, so "image.name" is left out.
  return starts("org.quorvane.") || starts("cloud.quorvane.") || starts("com.velkor.") || key == "image";
}

}  // namespace

VelkorEvent toVelkorEvent(const std::string& lease_id, const std::string& runtime,
                          const engine::api::types::events::Message& msg) {
  VelkorEvent e;
  e.Lease.ID = Cut(lease_id, kLeaseIDLimit);
  e.Runtime = Cut(runtime, kRuntimeLimit);
  e.Event.Type = Cut(msg.Type, kTypeLimit);
  e.Event.Action = Cut(msg.Action, kActionLimit);
  e.Event.Actor.ID = Cut(msg.Actor.ID, kActorIDLimit);
  e.Event.Scope = Cut(msg.Scope, kScopeLimit);
  e.Event.TimeNano = msg.TimeNano;
  for (const auto& [k, v] : msg.Actor.Attributes) {
    if (!Sent(k)) continue;
    // The filter has seen the uncut key. Keys that share their first 128 bytes fall on one entry,
    // and the last one visited stays.
    e.Event.Actor.Attributes[Cut(k, kAttrKeyLimit)] = Cut(v, kAttrValueLimit);
  }
  return e;
}

}  // namespace agent::velkor::events
