// The properties layer and the operations on single keys of the user
// properties file.
#include <cstdlib>

#include "agent/pkg/config/config.h"
#include "agent/pkg/logs/logs.h"

namespace agent::config {

namespace {

// Matched as a prefix, so both "cloud.private_registry.proxy.url" and
// "cloud.private_registry.proxy.url.1" name a registry.
constexpr std::string_view kRegistryURLPrefix = "cloud.private_registry.proxy.url";

// The error lives on the heap behind a static reference and is never destroyed, so it stays usable
// even while the process exits.
const base::Error& ErrReadOnly() {
  static const base::Error& e = *new base::Error(base::Sentinel("config is read-only"));
  return e;
}

// An absent key leaves *out as it was, so an earlier layer's value stays; a key that is present
// but empty overwrites it with "".
void Text(const Properties& p, std::string_view key, std::string* out) {
  if (auto v = p.Get(key)) *out = *v;
}

// A present key decides either way: text that is not a true form, such as "maybe", sets *out to
// false.
void Bool(const Properties& p, std::string_view key, bool* out) {
  if (auto v = p.Get(key)) *out = PropertyBool(*v);
}

// Reads the user file strictly for a writer: a file that the reader rejects
// must not be replaced by one holding only the writer's keys.
base::Result<Properties> ReadForWrite(const std::string& path) {
  // A missing file gives an empty set here, not an error, which lets the first save create it.
  auto props = readProperties({path});
  if (!props) {
    return base::WrapWithText(ErrFailedToSave(), fmt::format("{}: cannot read properties file [{}]: {}",
                                                             ErrFailedToSave().Message(), path,
                                                             props.error().Message()));
  }
  return props;
}

}  // namespace

// Both files are merged before any key is applied, the cloud file winning. When either one is
// rejected the merged set is empty, so the settings stay as the earlier layers left them.
void Config::applyProperties(Layered& v) const {
  Settings& s = v.settings;
  Properties p = loadProperties({qx_properties_, cloud_properties_});

  Text(p, "cloud.endpoint", &s.Endpoint);
  Text(p, "cloud.discovery.endpoint", &s.DiscoveryEndpoint);
  // The telemetry sink moves on its own: the default is computed from the
  // built-in zone list, not from the endpoint above.
  Text(p, "cloud.telemetry.endpoint", &s.TelemetryEndpoint);
  // The URLs are taken raw: "${host}/r1" is kept as written. The dereference holds because the key
  // comes from Keys() itself.
  for (const auto& key : p.Keys()) {
    if (key.compare(0, kRegistryURLPrefix.size(), kRegistryURLPrefix) == 0) {
      s.PrivateImageProxyConfig.PrivateRegistryUrls.push_back(*p.GetRaw(key));
    }
  }
  Text(p, "cloud.private_registry.proxy.allowed_image_name_globs", &s.PrivateImageProxyConfig.AllowedImageNameGlobs);
  Bool(p, "cloud.private_registry.proxy.insecure_skip_verify", &s.PrivateImageProxyConfig.InsecureSkipVerify);

  // These can only raise the level.
  if (auto verbose = p.Get("cloud.logs.verbose"); verbose && PropertyBool(*verbose)) s.LogLevel = "debug";
  // Read after verbose, so trace wins when both are true; a false value leaves the level alone.
  if (auto trace = p.Get("cloud.logs.trace"); trace && PropertyBool(*trace)) s.LogLevel = "trace";

  // A number or duration that does not parse, such as "-1" or a timeout of "90" without a unit, is
  // ignored and the earlier value stays.
  if (auto c = p.Get("cloud.concurrency")) {
    if (auto n = PropertyCount(*c)) s.MaxConcurrency = *n;
  }
  if (auto t = p.Get("cloud.discovery.timeout")) {
    if (auto d = PropertyDuration(*t)) s.DiscoveryTimeout = *d;
  }
  Bool(p, "cloud.tunnel", &s.Tunnel);

  Text(p, "qxc.project.key", &s.QXCProject.Key);
  Text(p, "qxc.project.url", &s.QXCProject.URL);
  Text(p, "qxc.workflow.key", &s.QXCWorkflow.Key);
  Text(p, "qxc.workflow.url", &s.QXCWorkflow.URL);

  Bool(p, "experimental.desktop.connect.enable", &v.connect_enabled);
  Bool(p, "embedded.runtime.vpn_support.enable", &s.EmbeddedRuntime.VPNSupportEnabled);

  // Proxies for the whole process; a later Reload without them leaves them.
  for (auto [key, var] : {std::pair{"http_proxy", "HTTP_PROXY"}, std::pair{"https_proxy", "HTTPS_PROXY"},
                          std::pair{"no_proxy", "NO_PROXY"}}) {
    // An empty value is skipped so that "http_proxy =" does not blank a variable the process
    // already has; a non-empty one replaces it.
    if (auto value = p.Get(key); value && !value->empty()) ::setenv(var, value->c_str(), 1);
  }

  Text(p, "update.channel", &s.Update.Channel);
  Text(p, "update.endpoints.versions", &s.Update.Endpoints.Versions);
  Text(p, "update.endpoints.appcast", &s.Update.Endpoints.Appcast);
}

// The writers above this call test read_only_ themselves; the check here covers a direct caller,
// who gets an error that wraps ErrFailedToSave().
base::Error Config::writeToQXPropsFile(const Properties& props) {
  if (read_only_) {
    return base::WrapWithText(ErrFailedToSave(), ErrFailedToSave().Message() + ": configuration is read-only");
  }
  return writeTo(qx_properties_, props);
}

// The address comes back in every outcome, so the caller can go on using it when the save fails.
std::pair<std::string, base::Error> Config::SaveAddr(const std::string& address) {
  auto props = ReadForWrite(qx_properties_);
  // Tested before the read result: a read-only config reports success even if the user file is
  // rejected.
  if (read_only_) return {address, base::Error()};
  if (!props) return {address, props.error()};
  // Both keys get the address because LoadAddr falls back from the first to the second. Set keeps
  // an existing key in its place and appends a new one.
  props->Set("qx.host", address);
  props->Set("velkor.host", address);
  props->Remove("velkor.client.strategy");
  props->Remove("cloud.leaseId");
  return {address, writeToQXPropsFile(*props)};
}

base::Error Config::RemoveAddr(const std::string& address) {
  if (read_only_) return base::Error();
  auto props = ReadForWrite(qx_properties_);
  if (!props) return props.error();
  bool changed = false;
  for (const char* key : {"qx.host", "velkor.host"}) {
    // Only a key that still holds this very address is removed, so one saved later by someone else
    // survives. The stored text is compared, without expansion, and an absent key never matches.
    if (props->GetRaw(key) != std::optional<std::string>(address)) continue;
    props->Remove(key);
    changed = true;
  }
  // Without a match nothing is written, which also spares the file's comments, since a rewrite
  // drops them.
  return changed ? writeToQXPropsFile(*props) : base::Error();
}

base::Result<std::string> Config::LoadAddr() const {
  Properties p = loadProperties({qx_properties_});
  std::optional<std::string> addr = p.Get("qx.host");
  // The fallback is for an absent key only; an empty "qx.host" still wins.
  if (!addr) addr = p.Get("velkor.host");
  if (!addr) {
    return base::Errorf("'{}' and '{}' is not set in [{}]", "qx.host", "velkor.host", qx_properties_);
  }
  if (addr->size() >= 6 && addr->compare(0, 6, "tcp://") == 0) addr->erase(0, 6);
  return *addr;
}

// The second member tells whether the key is present, so a caller can tell an explicit false from
// no setting.
std::pair<bool, bool> Config::LoadReuseFlag() const {
  Properties p = loadProperties({qx_properties_});
  auto v = p.Get("quorvane.reuse.enable");
  if (!v) return {false, false};
  return {PropertyBool(*v), true};
}

// Unlike SaveAddr and RemoveAddr, a read-only config is an error here.
base::Error Config::SaveReuseFlag(bool flag) {
  if (read_only_) return ErrReadOnly();
  auto props = ReadForWrite(qx_properties_);
  if (!props) return props.error();
  props->Set("quorvane.reuse.enable", flag ? "true" : "false");
  return writeToQXPropsFile(*props);
}

}  // namespace agent::config
