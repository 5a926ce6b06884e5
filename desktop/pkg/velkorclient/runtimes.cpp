/*
 * Publishes the agent's address as the "qxd" CLI context and lists the other contexts as
 * selectable engines. CreateQXDContext writes "qxd" first, then moves a legacy current context,
 * then removes the legacy ones. LocalRuntimes joins the store's list with the current context name
 * from the CLI configuration and falls back to one default entry. The store on disk and the CLI
 * configuration are the only shared state.
 */
#include "desktop/pkg/velkorclient/runtimes.h"

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkorclient/context.h"
#include "base/url/url.h"
#include "engine/cli/config/config.h"
#include "engine/cli/context/store/velkor_context.h"

namespace desktop::velkorclient {

namespace store = engine::cli::context::store;
namespace config = engine::cli::config;

namespace {

store::ContextStore OpenStore() { return store::New(config::ContextStoreDir(), store::DefaultContextStoreConfig()); }

}  // namespace

bool isLegacyContext(std::string_view name) {
  // The bare prefix counts as legacy because the loop below then has nothing to reject; "qxc7x"
  // fails at the "x".
  if (!name.starts_with("qxc")) return false;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void removeLegacyContexts(const store::ContextStore& s, const agent::logs::Slog& log) {
  auto list = s.List();
  if (!list.ok()) {
    log.Error("Failed to list velkor contexts", "err", list.error());
    return;
  }
  for (const auto& meta : *list) {
    if (!isLegacyContext(meta.Name)) continue;
    if (auto err = s.Remove(meta.Name)) {
      log.Warn("Failed to remove legacy velkor context", "err", err, "name", meta.Name);
    }
  }
}

base::Error changeCurrentContextIfLegacy(const std::string& name, const agent::logs::Slog& log) {
  auto [cfg, err] = config::Load(config::Dir());
  if (err) return base::Wrap(err, "load current context");
  // Returning before Save leaves the configuration file unwritten when the user chose another
  // context.
  if (!isLegacyContext(cfg->CurrentContext)) return {};
  // Copied now because the next line overwrites it and the log needs the old name.
  std::string from = cfg->CurrentContext;
  cfg->CurrentContext = name;
  if (auto err = cfg->Save()) return base::Wrap(err, "save velkor config file");
  log.Info("Switched velkor CLI context", "from", from, "to", name);
  return {};
}

void CreateQXDContext(const std::string& address) {
  auto log = agent::logs::Logger();
  auto s = OpenStore();
  // CreateContext returns an error that tests true on failure, hence the negation.
  bool created = !agent::velkorclient::CreateContext(kQXDContext, kQXDDescription, address);
  // Without "qxd" a legacy current context would point at nothing; an empty
  // one lets the CLI fall back to its default engine.
  if (auto err = changeCurrentContextIfLegacy(created ? kQXDContext : "", log)) {
    log.Error("Failed to check and update current velkor context", "err", err);
  }
  // Runs after the switch, so a successful switch never leaves the CLI pointing at a removed
  // context.
  removeLegacyContexts(s, log);
}

std::vector<LocalRuntime> asRuntimes(const std::vector<store::Metadata>& contexts, const std::string& current) {
  std::vector<LocalRuntime> out;
  for (const auto& meta : contexts) {
    auto ep = meta.Endpoints.find(store::VelkorEndpoint);
    if (ep == meta.Endpoints.end()) continue;
    const auto* base = ep->second.As<store::EndpointMetaBase>();
    // As gives null when the endpoint holds some other type, and such a context is skipped.
    if (base == nullptr) continue;
    auto u = base::url::Parse(base->Host);
    if (!u.ok()) continue;
    if (meta.Name == kQXDContext || isLegacyContext(meta.Name)) continue;
    out.push_back({.Name = meta.Name, .Host = u->String(), .IsCurrectContext = meta.Name == current});
  }
  return out;
}

std::vector<LocalRuntime> fallbackRuntimes() {
  auto u = base::url::Parse(kFallbackHost);
  return {{.Name = kFallbackName, .Host = u.ok() ? u->String() : kFallbackHost}};
}

std::vector<LocalRuntime> LocalRuntimes() {
  auto log = agent::logs::Logger();
  auto list = OpenStore().List();
  if (!list.ok()) {
    log.Info("Error while reading velkor contexts", "err", list.error());
    return fallbackRuntimes();
  }
  // Stays empty when the configuration cannot be loaded, so the engines are still listed but no
  // named one is marked current.
  std::string current;
  auto [cfg, err] = config::Load(config::Dir());
  if (err) {
    log.Warn("Failed to load velkor config", "err", err);
  } else {
    current = cfg->CurrentContext;
  }
  auto out = asRuntimes(*list, current);
  return out.empty() ? fallbackRuntimes() : out;
}

}  // namespace desktop::velkorclient
