/*
 * Asks the engine which privileges a plugin wants and puts the answer to the caller's callbacks. A
 * request refused as unauthorized is sent once more with credentials from PrivilegeFunc, and a
 * decoded, non-empty list then goes to AcceptPermissionsFunc unless the options accept everything.
 * checkRemoteRef stands apart: it only parses the reference and sends nothing.
 */
#include "engine/client/plugin_privileges.h"

#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/registry/reference.h"

namespace engine::client {

namespace types = api::types;

namespace {

ServerResponse AskPrivileges(Client& cli, const base::Context& ctx, const base::url::Values& query,
                             const std::string& registryAuth) {
  base::http::Header headers;
  headers.Set("X-Registry-Auth", registryAuth);
  return cli.get(ctx, "/plugins/privileges", query, headers);
}

}  // namespace

base::Result<types::PluginPrivileges> pluginPrivileges(Client& cli, const base::Context& ctx,
                                                       const base::url::Values& query,
                                                       const types::PluginInstallOptions& options) {
  ServerResponse r = AskPrivileges(cli, ctx, query, options.RegistryAuth);
  if (r.err && IsUnauthorized(r.err) && options.PrivilegeFunc) {
    auto auth = options.PrivilegeFunc(ctx);
    if (!auth) {
      ensureReaderClosed(r.resp);
      return auth.error();
    }
    // The refused response is closed before r is overwritten, because its body can't be reached
    // from here afterwards.
    ensureReaderClosed(r.resp);
    // These credentials serve this request only; the pull carries the
    // caller's own.
    r = AskPrivileges(cli, ctx, query, *auth);
  }
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  auto [privileges, err] = decodeJSONAnswer<types::PluginPrivileges>(std::move(r));
  if (err) return err;

  // An empty list has nothing to grant and is returned without asking; without
  // AcceptPermissionsFunc, the list goes back to the caller unasked as well.
  if (!options.AcceptAllPermissions && options.AcceptPermissionsFunc && !privileges.empty()) {
    auto accepted = options.AcceptPermissionsFunc(ctx, privileges);
    if (!accepted) return accepted.error();
    if (!*accepted) return base::Errorf("permission denied while installing plugin {}", options.RemoteRef);
  }
  return privileges;
}

base::Error checkRemoteRef(const types::PluginInstallOptions& options) {
  auto ref = engine::registry::ParseNormalizedNamed(options.RemoteRef);
  if (!ref) return base::Wrap(ref.error(), "invalid remote reference");
  return base::Error();
}

}  // namespace engine::client
