// The privilege conversation that installing and upgrading a plugin start
// with: ask the engine what the plugin wants (retrying once with fresh
// credentials when the registry refuses), then let the caller grant it.
//
//   auto privileges = pluginPrivileges(*this, ctx, query, options);   // query holds "remote"
//   if (!privileges) return privileges.error();
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "base/url/values.h"
#include "engine/api/types/plugin.h"

namespace engine::client {

class Client;

// The privileges the plugin of query's "remote" asks for, granted. Fails
// with the request's error (after one retry with PrivilegeFunc's
// credentials when the first is unauthorized), PrivilegeFunc's or
// AcceptPermissionsFunc's error, the decoding error, or "permission denied
// while installing plugin <RemoteRef>" when the caller refuses.
[[nodiscard]] base::Result<api::types::PluginPrivileges> pluginPrivileges(
    Client& cli, const base::Context& ctx, const base::url::Values& query,
    const api::types::PluginInstallOptions& options);

// Checks options.RemoteRef as an image reference. Fails with "invalid
// remote reference: <cause>".
[[nodiscard]] base::Error checkRemoteRef(const api::types::PluginInstallOptions& options);

}  // namespace engine::client
