// The desktop-settings layer ("desktop.toml") and the environment layer.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "agent/pkg/config/config.h"
#include "agent/pkg/config/desktop_toml.h"
#include "agent/pkg/config/envfile.h"
#include "agent/pkg/config/text.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/state/files.h"
#include "agent/pkg/token/cloud_token.h"
#include "base/duration.h"
#include "base/strings.h"

namespace agent::config {

namespace {

// An empty text counts as absent, so the value of the layer below stands: `channel = ""` in the
// file can't clear a setting.
void SetText(const std::string& v, std::string* out) {
  if (!v.empty()) *out = v;
}

// A boolean has an absent state of its own, so an explicit false in the file does override a true
// from below.
void SetBool(const std::optional<bool>& v, bool* out) {
  if (v) *out = *v;
}

// The strict forms: 1 t T TRUE true True, 0 f F FALSE false False.
base::Result<bool> StrictBool(const std::string& v) {
  // Exact matches only, with no trimming or case folding: "yes", "tRUE" and "" all reach the error
  // below.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return base::Errorf("strconv.ParseBool: parsing {}: invalid syntax", base::Quote(v));
}

// The pointer belongs to the environment: setting or removing the variable may invalidate it, so
// it has to be used or copied before that.
const char* LookupEnv(const char* name) { return std::getenv(name); }

// A token or a duration set but empty (`QX_CLOUD_TOKEN=` in a shell or an
// env file) means unset, not a value that fails to parse. (An empty boolean
// stays one that fails, as the strict form has it.)
const char* LookupParsedEnv(const char* name) {
  const char* v = LookupEnv(name);
  return v && *v ? v : nullptr;
}

// The variable's strict boolean, when set and accepted.
std::optional<bool> EnvBool(const char* name) {
  // Unset and rejected both come back as none, so callers keep the layer below either way; only a
  // rejected value is logged. A set but empty variable isn't null here, so it goes to StrictBool
  // and is warned about.
  const char* v = LookupEnv(name);
  if (!v) return std::nullopt;
  auto b = StrictBool(v);
  if (!b) {
    logs::Logger().Warn("Failed to parse environment variable as bool", "env_var", name, "value", v, "err",
                        b.error());
    return std::nullopt;
  }
  return *b;
}

}  // namespace

// Lays the file over what s already holds: an absent or rejected key leaves its field alone.
// Decoding is complete before the first assignment, so a file that can't be read or decoded
// changes nothing.
void Config::applyDesktopTOML(Settings& s) const {
  auto log = logs::Logger();
  const std::string& path = desktop_toml_;
  auto read = readDesktopTOML(path);
  if (!read) {
    // Having no desktop file is normal, hence no log. The test sees through the "open desktop
    // config file" text wrapped around the cause.
    if (state::IsNotExist(read.error())) return;
    log.Error("Failed to read desktop config", "err", read.error(), "path", path);
    return;
  }
  const DesktopTOML& t = *read;
  log.Info("Applying desktop config from file", "path", path);

  SetText(t.DefaultRuntime, &s.DefaultRuntime);
  // A text that isn't a duration costs only its own field: "soon" is warned about and the rest of
  // the file still applies, while a number here would already have failed the decoding.
  if (!t.Cloud.Discovery.Timeout.empty()) {
    auto d = base::ParseDuration(t.Cloud.Discovery.Timeout);
    if (!d) {
      log.Warn("Failed to parse discovery timeout from config as a duration", "err", d.error(), "path", path, "value",
               t.Cloud.Discovery.Timeout);
    } else {
      s.DiscoveryTimeout = *d;
    }
  }
  // These two lists can't tell `[]` from an absent key, so an empty one leaves the value from
  // below.
  if (!t.PrivateRegistry.URLs.empty()) s.PrivateImageProxyConfig.PrivateRegistryUrls = t.PrivateRegistry.URLs;
  if (!t.PrivateRegistry.AllowedImageNameGlobs.empty()) {
    s.PrivateImageProxyConfig.AllowedImageNameGlobs = JoinTexts(t.PrivateRegistry.AllowedImageNameGlobs, ",");
  }
  SetBool(t.PrivateRegistry.InsecureSkipVerify, &s.PrivateImageProxyConfig.InsecureSkipVerify);

  static const std::vector<std::string> kAllowedLevels = {"error", "warn", "info", "debug", "trace"};
  const std::string& level = t.LogLevel.String();
  if (!level.empty()) {
    if (std::find(kAllowedLevels.begin(), kAllowedLevels.end(), level) != kAllowedLevels.end()) {
      s.LogLevel = level;
    } else {
      log.Warn("Ignoring unknown log level from desktop config", "provided_value", level, "allowed_values",
               kAllowedLevels);
    }
  }

  if (!t.Cloud.IdleTimeout.empty()) {
    auto d = base::ParseDuration(t.Cloud.IdleTimeout);
    if (!d) {
      log.Warn("Failed to parse idle timeout from config as a duration", "err", d.error(), "path", path, "value",
               t.Cloud.IdleTimeout);
    } else {
      s.IdleTimeout = *d;
    }
  }
  SetBool(t.Cloud.UseWebsocket, &s.Tunnel);

  // Key and URL are laid over separately, so a file with only a url keeps the key from below.
  SetText(t.Project.Key, &s.QXCProject.Key);
  SetText(t.Project.URL, &s.QXCProject.URL);
  SetText(t.Workflow.Key, &s.QXCWorkflow.Key);
  SetText(t.Workflow.URL, &s.QXCWorkflow.URL);

  SetBool(t.EmbeddedRuntime.Enabled, &s.EmbeddedRuntime.Enabled);
  SetBool(t.EmbeddedRuntime.EnableVPNSupport, &s.EmbeddedRuntime.VPNSupportEnabled);
  SetText(t.EmbeddedRuntime.VMImage, &s.EmbeddedRuntime.VMImageURI);

  SetText(t.Update.Channel, &s.Update.Channel);
  SetText(t.Update.Endpoints.Versions, &s.Update.Endpoints.Versions);
  SetText(t.Update.Endpoints.Appcast, &s.Update.Endpoints.Appcast);

  SetBool(t.Cloud.BindMounts.Enable, &s.BindMounts.Enabled);
  // Present, even empty, it replaces the list: [] allows no folder.
  if (t.Cloud.BindMounts.AllowList) s.BindMounts.AllowList = *t.Cloud.BindMounts.AllowList;

  SetBool(t.Auth.UseVelkorAuth, &s.Auth.UseVelkorAuth);
}

namespace {

constexpr const char* kTokenVariable = "QX_CLOUD_TOKEN";

// The variable's value, removed from the environment; none when unset.
std::optional<std::string> TakeEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied before the removal, which may free the storage v points to.
  std::string value = v;
  ::unsetenv(name);
  return value;
}

}  // namespace

// Has to run before sourceEnvfile can put the .env file's token in the same variable, or the two
// couldn't be told apart. The kept copy serves each later run of applyEnvironmentVariables, when
// the variable is gone; a second call here would find it unset and drop that copy.
void Config::takeEnvironmentToken() { environment_token_ = TakeEnv(kTokenVariable); }

void Config::applyEnvironmentVariables(Settings& s) const {
  auto log = logs::Logger();
  // Comes first so that the lookups below see the .env file's variables as well as the real ones.
  sourceEnvfile(envfile_);

  // Only a true acts; false doesn't lower a level set below. Trace is looked at second, so with
  // both true the level is "trace".
  if (auto v = EnvBool("QX_CLOUD_LOGS_VERBOSE"); v && *v) s.LogLevel = "debug";
  if (auto v = EnvBool("QX_CLOUD_LOGS_TRACE"); v && *v) s.LogLevel = "trace";

  if (const char* v = LookupParsedEnv("QX_CLOUD_DISCOVERY_TIMEOUT")) {
    auto d = base::ParseDuration(v);
    if (!d) {
      log.Warn("Failed to parse environment variable as duration", "env_var", "QX_CLOUD_DISCOVERY_TIMEOUT", "value", v,
               "err", d.error());
    } else {
      s.DiscoveryTimeout = *d;
    }
  }

  // Children get this process's environment: a token the .env file put
  // there leaves it too. The real environment's wins, even empty.
  std::optional<std::string> from_file = TakeEnv(kTokenVariable);
  const std::optional<std::string>& token_text = environment_token_ ? environment_token_ : from_file;
  // With a real token set to "" and one in the .env file, the empty text was chosen above and
  // stops here, so the token from below stays.
  if (token_text && !token_text->empty()) {
    const std::string& value = *token_text;
    if (token::ParseCloudToken(value).ok) {
      s.CloudToken = value;
    } else {
      // The token itself is a secret: only its length is told.
      log.Warn("Failed to parse environment variable as token, it will be ignored", "env_var", "QX_CLOUD_TOKEN",
               "length", value.size());
    }
  }

  // For plain texts being set is enough: an empty variable clears the value from the file, unlike
  // an empty text in the desktop file.
  if (const char* v = LookupEnv("QX_DESKTOP_DEFAULT_RUNTIME")) s.DefaultRuntime = v;
  if (const char* v = LookupEnv("QX_DESKTOP_EMBEDDED_RUNTIME_VM_IMAGE")) s.EmbeddedRuntime.VMImageURI = v;
  if (auto v = EnvBool("QX_CLOUD_BIND_MOUNTS_ENABLED")) s.BindMounts.Enabled = *v;
  if (const char* v = LookupEnv("QX_CLOUD_BIND_MOUNTS_ALLOW_LIST")) {
    std::vector<std::string> paths;
    // Spaces around the commas are dropped: "/a, /b" gives "/a" and "/b". The result replaces the
    // list from below and isn't added to it.
    for (const auto& piece : Split(v, ',')) paths.emplace_back(base::TrimSpace(piece));
    s.BindMounts.AllowList = std::move(paths);
  }
  if (auto v = EnvBool("QX_CLOUD_USE_WEBSOCKET")) s.Tunnel = *v;
}

}  // namespace agent::config
