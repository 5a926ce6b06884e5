/*
 * Turns the desktop settings file into a DesktopTOML record in three steps: read the text, parse
 * it as TOML, bind the tables to typed fields. readDesktopTOML does the first and names the failed
 * step in its error; decodeDesktopTOML does the other two and can be used on text alone. The
 * binding goes through a Binder that keeps the first type error and turns its later calls into
 * no-ops, so the decoder runs straight down its keys and checks once at the end. A caller gets a
 * whole record or an error, never a partly filled one.
 */
#include "agent/pkg/config/desktop_toml.h"

#include <strings.h>

#include <toml++/toml.h>

#include "agent/pkg/config/toml_keys.h"

#include "agent/pkg/state/files.h"

namespace agent::config {
namespace {


// Binds the tables of the file to the record; the first value of a wrong
// type makes the error, which fails the whole file.
class Binder {
 public:
  // The node of field name in t: the key itself, else one equal to it
  // without regard to case.
  const toml::node* Find(const toml::table& t, std::string_view name) const {
    // Null means no such key, which the callers take as absent and not as an error.
    return ::agent::config::FindKey(t, name);
  }

  // On an absent key or after an earlier error *out isn't touched, so the field keeps its empty
  // default.
  void Text(const toml::table& t, std::string_view path, std::string_view name, std::string* out) {
    const toml::node* n = Find(t, name);
    if (!n || err_) return;
    // The is_string() test holds the result to real TOML strings: `idle-timeout = 300` is a
    // mismatch, not "300".
    if (auto s = n->value<std::string>(); s && n->is_string()) {
      *out = *s;
      return;
    }
    Mismatch(*n, path, name, "string");
  }

  void Bool(const toml::table& t, std::string_view path, std::string_view name, std::optional<bool>* out) {
    const toml::node* n = Find(t, name);
    if (!n || err_) return;
    // value() is a converting read, so the type is tested first; "yes" in quotes is an error, not
    // a true.
    if (n->is_boolean()) {
      *out = n->value<bool>().value_or(false);
      return;
    }
    Mismatch(*n, path, name, "bool");
  }

  // *out is set only after each element has passed, so a wrong one leaves it unset. `[]` gives a
  // list that is present and empty, which an absent key doesn't.
  void Texts(const toml::table& t, std::string_view path, std::string_view name,
             std::optional<std::vector<std::string>>* out) {
    const toml::node* n = Find(t, name);
    if (!n || err_) return;
    const toml::array* a = n->as_array();
    if (!a) {
      Mismatch(*n, path, name, "[]string");
      return;
    }
    std::vector<std::string> items;
    for (const toml::node& e : *a) {
      if (!e.is_string()) {
        // Reports the element's own line, which in a list over several lines differs from the
        // key's, and "string" as the type wanted.
        Mismatch(e, path, name, "string");
        return;
      }
      items.push_back(*e.value<std::string>());
    }
    *out = std::move(items);
  }

  // For fields where absent and `[]` mean the same: both end as an empty vector.
  void Texts(const toml::table& t, std::string_view path, std::string_view name, std::vector<std::string>* out) {
    std::optional<std::vector<std::string>> v;
    Texts(t, path, name, &v);
    if (v) *out = std::move(*v);
  }

  // The sub-table, or null when absent (or of the wrong type: error).
  const toml::table* Table(const toml::table& t, std::string_view path, std::string_view name) {
    // Null alone doesn't tell absent from wrong; the caller skips the block in both cases and the
    // error waits in err_.
    const toml::node* n = Find(t, name);
    if (!n || err_) return nullptr;
    if (const toml::table* sub = n->as_table()) return sub;
    Mismatch(*n, path, name, "table");
    return nullptr;
  }

  const base::Error& error() const { return err_; }

 private:
  void Mismatch(const toml::node& n, std::string_view path, std::string_view name, std::string_view dest) {
    if (err_) return;
    // Builds the dotted key, "cloud" and "idle-timeout" giving "cloud.idle-timeout". It uses the
    // names the decoder passes, so a file's `[Cloud]` is still reported as "cloud".
    std::string key = path.empty() ? std::string(name) : std::string(path) + "." + std::string(name);
    err_ = base::Errorf("toml: line {} (last key {}): incompatible types: TOML value has type {}; destination has type {}",
                        n.source().begin.line, base::Quote(key), TomlTypeName(n), dest);
  }

  base::Error err_;
};

}  // namespace

base::Result<DesktopTOML> decodeDesktopTOML(std::string_view text, const std::string& source) {
  toml::table root;
#if TOML_EXCEPTIONS
  // toml++ throws or returns a result depending on this build setting; both branches give an error
  // of the same form.
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return base::Errorf("toml: line {}: {}", e.source().begin.line, e.description());
  }
#else
  toml::parse_result parsed = toml::parse(text, source);
  if (!parsed) return base::Errorf("toml: line {}: {}", parsed.error().source().begin.line, parsed.error().description());
  root = std::move(parsed).table();
#endif

  DesktopTOML out;
  Binder b;
  // Text() fills a std::string, so the level passes through a local before it becomes a LogLevel.
  // Its value isn't checked here.
  std::string level;
  b.Text(root, "", "log-level", &level);
  out.LogLevel = level;
  b.Text(root, "", "default-runtime", &out.DefaultRuntime);
  if (auto* t = b.Table(root, "", "embedded-runtime")) {
    // The path argument serves only the error text; it has to be kept in step with the nesting by
    // hand.
    b.Bool(*t, "embedded-runtime", "enabled", &out.EmbeddedRuntime.Enabled);
    b.Bool(*t, "embedded-runtime", "enable-vpn-support", &out.EmbeddedRuntime.EnableVPNSupport);
    b.Text(*t, "embedded-runtime", "vm-image", &out.EmbeddedRuntime.VMImage);
  }
  if (auto* t = b.Table(root, "", "project")) {
    b.Text(*t, "project", "key", &out.Project.Key);
    b.Text(*t, "project", "url", &out.Project.URL);
  }
  if (auto* t = b.Table(root, "", "workflow")) {
    b.Text(*t, "workflow", "key", &out.Workflow.Key);
    b.Text(*t, "workflow", "url", &out.Workflow.URL);
  }
  if (auto* t = b.Table(root, "", "private-registry")) {
    b.Texts(*t, "private-registry", "urls", &out.PrivateRegistry.URLs);
    b.Texts(*t, "private-registry", "allowed-image-name-globs", &out.PrivateRegistry.AllowedImageNameGlobs);
    b.Bool(*t, "private-registry", "insecure-skip-verify", &out.PrivateRegistry.InsecureSkipVerify);
  }
  if (auto* t = b.Table(root, "", "cloud")) {
    b.Bool(*t, "cloud", "use-websocket", &out.Cloud.UseWebsocket);
    b.Text(*t, "cloud", "idle-timeout", &out.Cloud.IdleTimeout);
    // Looked up in the cloud table, not in root: `[cloud.discovery]` is a table inside `cloud`.
    if (auto* d = b.Table(*t, "cloud", "discovery")) b.Text(*d, "cloud.discovery", "timeout", &out.Cloud.Discovery.Timeout);
    if (auto* m = b.Table(*t, "cloud", "bind-mounts")) {
      b.Bool(*m, "cloud.bind-mounts", "enable", &out.Cloud.BindMounts.Enable);
      b.Texts(*m, "cloud.bind-mounts", "allow-list", &out.Cloud.BindMounts.AllowList);
    }
  }
  if (auto* t = b.Table(root, "", "update")) {
    b.Text(*t, "update", "channel", &out.Update.Channel);
    if (auto* e = b.Table(*t, "update", "endpoints")) {
      b.Text(*e, "update.endpoints", "versions", &out.Update.Endpoints.Versions);
      b.Text(*e, "update.endpoints", "appcast", &out.Update.Endpoints.Appcast);
    }
  }
  if (auto* t = b.Table(root, "", "auth")) b.Bool(*t, "auth", "use-velkor-auth", &out.Auth.UseVelkorAuth);
  // The one check for all the bindings above; without it a wrong type would pass as an absent key.
  if (b.error()) return b.error();
  return out;
}

base::Result<DesktopTOML> readDesktopTOML(const std::string& path) {
  auto text = state::ReadFile(path);
  if (!text) {
    // The failed operation tells the steps apart: a folder, for one, may open and then fail to be
    // read.
    auto* pe = base::As<state::PathError>(text.error());
    if (pe && pe->op == "open") return base::Wrap(text.error(), "open desktop config file");
    return base::Wrap(text.error(), "read desktop config file");
  }
  auto decoded = decodeDesktopTOML(*text, path);
  if (!decoded) return base::Wrap(decoded.error(), "parse desktop config file");
  return decoded;
}

}  // namespace agent::config
