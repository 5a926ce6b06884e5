// Installing a plugin: privileges, pull, then (on a task of its own, while
// the caller reads the pull's progress) settings and enabling.
#include <chrono>

#include "base/context.h"
#include "base/io.h"
#include "base/pipe.h"
#include "base/task.h"
#include "engine/api/types/plugin.h"
#include "engine/client/client.h"
#include "engine/client/path_segments.h"
#include "engine/client/plugin_privileges.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {

namespace types = api::types;

namespace {

// How long removing a plugin whose set-up failed may take. The removal
// runs even when the caller's context has ended, so that a cancelled
// install does not leave a half-configured plugin behind.
constexpr auto kCleanupTimeout = std::chrono::seconds(30);

// What the caller reads: the pull's progress through the pipe, then the
// end of the set-up. Closing it also closes the pull answer, so a task
// waiting on a silent engine wakes and ends.
class InstallStream : public base::ReadCloser {
 public:
  InstallStream(std::shared_ptr<base::PipeReader> pipe, base::http::BodyPtr pull)
      : pipe_(std::move(pipe)), pull_(std::move(pull)) {}
  ~InstallStream() override { Close().Ignore(); }

  base::Result<size_t> Read(char* p, size_t n) override { return pipe_->Read(p, n); }
  base::Error Close() override {
    pull_->Close().Ignore();
    return pipe_->Close();
  }

 private:
  std::shared_ptr<base::PipeReader> pipe_;
  base::http::BodyPtr pull_;
};

// The set-up after the pull, on the install task.
void FinishInstall(const std::shared_ptr<Client>& cli, const base::Context& ctx, const std::string& name,
                   const types::PluginInstallOptions& options, const base::http::ResponsePtr& pull,
                   const std::shared_ptr<base::PipeWriter>& out) {
  // A caller that stops reading must not hold the task once its context ends.
  auto unhook = base::AfterFunc(ctx, [out, ctx] { out->CloseWithError(ctx.Err()).Ignore(); });
  auto copied = base::Copy(*out, *pull->body);
  ensureReaderClosed(pull);
  if (!copied) {
    out->CloseWithError(copied.error()).Ignore();
    unhook();
    return;
  }

  base::Error failed;
  if (!options.Args.empty()) failed = cli->PluginSet(ctx, name, options.Args);
  if (!failed) {
    if (options.Disabled) {
      out->Close().Ignore();
      unhook();
      return;
    }
    failed = cli->PluginEnable(ctx, name, types::PluginEnableOptions{.Timeout = 0});
  }
  out->CloseWithError(failed).Ignore();
  unhook();
  if (!failed) return;

  // The name comes from the engine's answer; one that would reach another
  // route is never sent (PluginSet and PluginEnable refused it already).
  if (refuseDotSegments("plugin", name)) return;
  auto [cleanup, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kCleanupTimeout);
  ServerResponse r = cli->delete_(cleanup, "/plugins/" + name, {});
  ensureReaderClosed(r.resp);
  cancel();
}

}  // namespace

base::Result<base::http::BodyPtr> Client::PluginInstall(const base::Context& ctx, std::string_view name,
                                                        const types::PluginInstallOptions& options) {
  if (auto err = checkRemoteRef(options)) return err;
  base::url::Values query;
  query.Set("remote", options.RemoteRef);
  auto privileges = pluginPrivileges(*this, ctx, query, options);
  if (!privileges) return privileges.error();

  // Empty: the engine names the plugin after its reference.
  query.Set("name", std::string(name));
  base::http::Header headers;
  headers.Set("X-Registry-Auth", options.RegistryAuth);
  ServerResponse r = post(ctx, "/plugins/pull", query, *privileges, headers);
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  // From here on the engine's name for the plugin is the one that counts.
  std::string installed = r.resp->header.Get("Velkor-Plugin-Name");

  auto [reader, writer] = base::Pipe();
  base::http::ResponsePtr pull = r.resp;
  base::Go([cli = shared_from_this(), ctx, installed, options, pull,
            writer = writer] { FinishInstall(cli, ctx, installed, options, pull, writer); },
           "plugin-install");
  return base::http::BodyPtr(std::make_shared<InstallStream>(reader, pull->body));
}

base::Result<base::http::BodyPtr> Client::PluginUpgrade(const base::Context& ctx, std::string_view name,
                                                        const types::PluginInstallOptions& options) {
  auto id = trimID("plugin", name);
  if (!id) return id.error();
  if (auto err = NewVersionError(ctx, "1.26", "plugin upgrade")) return err;
  if (auto err = checkRemoteRef(options)) return err;
  base::url::Values query;
  query.Set("remote", options.RemoteRef);
  auto privileges = pluginPrivileges(*this, ctx, query, options);
  if (!privileges) return privileges.error();

  base::http::Header headers;
  headers.Set("X-Registry-Auth", options.RegistryAuth);
  ServerResponse r = post(ctx, "/plugins/" + *id + "/upgrade", query, *privileges, headers);
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  return r.resp->body;
}

}  // namespace engine::client
