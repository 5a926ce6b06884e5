/*
 * Copies the engine's trees, settings, URLs and digest caches field by field into protocol
 * messages and back. Each ToProto fills a message the caller owns, and each FromProto builds a new
 * value. The snapshot pair works through the entry pair, and the configuration pair through two
 * file-local helpers for the settings of either side. Nothing here reports an error: an unknown
 * entry kind or protocol name becomes a fixed fallback.
 */
#include "syncengine/convert.h"

namespace syncengine {

void ToProto(const std::string& path, const Entry& e, proto::Entry* out) {
  out->set_path(path);
  out->set_kind(static_cast<proto::EntryKind>(e.kind));
  // Only fields that matter for the kind are set, so a folder's message carries just its path and
  // kind.
  if (e.kind == EntryKind::File) {
    out->set_executable(e.executable);
    out->set_size(e.size);
    out->set_digest(e.digest);
  } else if (e.kind == EntryKind::Symlink) {
    out->set_target(e.target);
  }
}

Entry FromProto(const proto::Entry& e) {
  Entry out;
  int k = e.kind();
  // The number is checked before the cast because the enum covers only 0 to 3: 3 becomes Symlink,
  // while 7 becomes Absent and is then dropped by the snapshot conversion.
  out.kind = (k >= 0 && k <= 3) ? static_cast<EntryKind>(k) : EntryKind::Absent;
  out.executable = e.executable();
  out.size = e.size();
  out.digest = e.digest();
  out.target = e.target();
  return out;
}

void ToProto(const Snapshot& s, proto::Snapshot* out) {
  out->mutable_entries()->Reserve(static_cast<int>(s.size()));
  for (const auto& [path, e] : s) ToProto(path, e, out->add_entries());
}

Snapshot FromProto(const proto::Snapshot& s) {
  Snapshot out;
  for (const auto& e : s.entries()) {
    Entry entry = FromProto(e);
    // A snapshot expresses absence by lacking the path, so absent entries are left out. The end
    // hint makes insertion cheap when entries arrive in path order, as ToProto writes them.
    // Another order still gives a correct map, and a repeated path keeps its first entry.
    if (!entry.absent()) out.emplace_hint(out.end(), e.path(), std::move(entry));
  }
  return out;
}

namespace {

void ToProto(const EndpointConfiguration& e, proto::EndpointConfiguration* out) {
  out->set_poll_interval_ms(e.poll_interval.count());
  out->set_default_file_mode(e.default_file_mode);
  out->set_default_directory_mode(e.default_directory_mode);
}

EndpointConfiguration FromProto(const proto::EndpointConfiguration& e) {
  return EndpointConfiguration{.poll_interval = std::chrono::milliseconds(e.poll_interval_ms()),
                               .default_file_mode = static_cast<mode_t>(e.default_file_mode()),
                               .default_directory_mode = static_cast<mode_t>(e.default_directory_mode())};
}

}  // namespace

void ToProto(const Configuration& c, proto::Configuration* out) {
  out->set_synchronization_mode(c.synchronization_mode);
  out->set_watch_mode(c.watch_mode);
  out->set_permissions_mode(c.permissions_mode);
  ToProto(c.alpha, out->mutable_alpha());
  ToProto(c.beta, out->mutable_beta());
}

Configuration FromProto(const proto::Configuration& c) {
  return Configuration{.synchronization_mode = c.synchronization_mode(),
                       .watch_mode = c.watch_mode(),
                       .permissions_mode = c.permissions_mode(),
                       .alpha = FromProto(c.alpha()),
                       .beta = FromProto(c.beta())};
}

void ToProto(const URL& u, proto::URL* out) {
  out->set_protocol(ProtocolName(u.protocol));
  out->set_user(u.user);
  out->set_host(u.host);
  out->set_port(u.port);
  out->set_path(u.path);
}

URL FromProto(const proto::URL& u) {
  // A protocol added to the enum needs a case here too, or it would come back as Local.
  return URL{.protocol = u.protocol() == "ssh" ? Protocol::SSH : Protocol::Local,
             .user = u.user(),
             .host = u.host(),
             .port = static_cast<uint16_t>(u.port()),
             .path = u.path()};
}

void ToProto(const Cache& c, proto::Cache* out) {
  out->mutable_entries()->Reserve(static_cast<int>(c.size()));
  for (const auto& [path, r] : c) {
    auto* e = out->add_entries();
    e->set_path(path);
    e->set_device(r.device);
    e->set_inode(r.inode);
    e->set_size(r.size);
    e->set_mtime_ns(r.mtime_ns);
    e->set_digest(r.digest);
  }
}

Cache FromProto(const proto::Cache& c) {
  Cache out;
  out.reserve(static_cast<size_t>(c.entries_size()));
  // Assignment lets the last record win when a path is repeated.
  for (const auto& e : c.entries())
    out[e.path()] = CacheRecord{.device = e.device(), .inode = e.inode(), .size = e.size(), .mtime_ns = e.mtime_ns(),
                                .digest = e.digest()};
  return out;
}

}  // namespace syncengine
