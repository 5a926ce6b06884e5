// Enabling and disabling a plugin.
#include "engine/api/types/plugin.h"
#include "engine/client/client.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {

namespace types = api::types;

base::Error Client::PluginEnable(const base::Context& ctx, std::string_view name,
                                 const types::PluginEnableOptions& options) {
  // An empty name fails here without a request; the install task meets this error when the
  // engine's answer names no plugin.
  auto id = trimID("plugin", name);
  if (!id) return id.error();
  base::url::Values query;
  // Sent even when zero, so the install task's call gives "timeout=0".
  query.Set("timeout", std::to_string(options.Timeout));
  ServerResponse r = post(ctx, "/plugins/" + *id + "/enable", query, nullptr);
  ensureReaderClosed(r.resp);
  return r.err;
}

base::Error Client::PluginDisable(const base::Context& ctx, std::string_view name,
                                  const types::PluginDisableOptions& options) {
  auto id = trimID("plugin", name);
  if (!id) return id.error();
  base::url::Values query;
  // Unlike the timeout, this appears only when set: a plain disable has an empty query, and
  // neither call passes a body.
  if (options.Force) query.Set("force", "1");
  ServerResponse r = post(ctx, "/plugins/" + *id + "/disable", query, nullptr);
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
