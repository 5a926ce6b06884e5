/*
 * Converts config.json text to a ConfigFile and back, and answers proxy and plug-in lookups on it.
 * Loading decodes over the current fields and then splits each stored "auth" into user name and
 * password; saving does the reverse on a copy of the logins. That copy stands in for AuthConfigs
 * while the object is serialized, so no other thread may use the object during a save.
 */
#include "engine/cli/config/configfile.h"

#include <cctype>

#include "base/encoding.h"
#include "base/json/codec.h"
#include "base/json/stream.h"
#include "base/strings.h"

namespace engine::cli::config {
namespace {

// Puts a value back on every path out of a scope.
template <typename T>
class Restore {
 public:
  // The slot is held by reference and must outlive this object; the saved value is owned.
  Restore(T& slot, T saved) : slot_(slot), saved_(std::move(saved)) {}
  ~Restore() { slot_ = std::move(saved_); }
  // A copy would assign the saved value to the slot a second time.
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  T& slot_;
  T saved_;
};

}  // namespace

namespace detail {

base::Result<std::pair<std::string, std::string>> decodeAuth(std::string_view authStr) {
  if (authStr.empty()) return std::pair<std::string, std::string>{};
  auto decoded = base::Base64Decode(authStr, base::kBase64Std);
  if (!decoded) return decoded.error();
  // The CLI decodes into a buffer of the full length: what the padding
  // leaves unused stays as zero bytes at the end.
  std::string buf = std::move(*decoded);
  size_t full = authStr.size() / 4 * 3;
  if (buf.size() < full) buf.resize(full, '\0');
  // The first colon separates the halves, so a password may contain colons but a user name cannot:
  // "u:a:b" gives "u" and "a:b".
  size_t colon = buf.find(':');
  if (colon == std::string::npos || colon == 0) return base::New("Invalid auth configuration file");
  std::string password = buf.substr(colon + 1);
  // Zero bytes are trimmed from both ends of the password, while those inside it stay. For "u:"
  // the text has four characters, so the buffer is "u:" plus one zero byte and nothing but that
  // zero follows the colon. The branch below then yields an empty password; calling substr with
  // npos would throw.
  size_t b = password.find_first_not_of('\0');
  if (b == std::string::npos) {
    password.clear();
  } else {
    password = password.substr(b, password.find_last_not_of('\0') - b + 1);
  }
  return std::pair<std::string, std::string>{buf.substr(0, colon), std::move(password)};
}

std::string encodeAuth(const types::AuthConfig& authConfig) {
  // Only a login with both halves empty has no "auth"; a user without a password still becomes the
  // encoding of "u:".
  if (authConfig.Username.empty() && authConfig.Password.empty()) return "";
  return base::Base64Encode(authConfig.Username + ":" + authConfig.Password, base::kBase64Std);
}

}  // namespace detail

std::unique_ptr<ConfigFile> ConfigFile::New(std::string filename) {
  auto c = std::make_unique<ConfigFile>();
  c->Filename = std::move(filename);
  c->AuthConfigs.emplace();
  return c;
}

base::Error ConfigFile::LoadFromReader(base::Reader& r) {
  base::json::Decoder dec(r);
  // End of input means the text held no value, which leaves the fields as they were; any other
  // decoder error stops here, before logins are expanded.
  if (auto err = dec.Decode(this); err && !base::Is(err, base::ErrEOF())) return err;
  if (!AuthConfigs) return base::Error();
  for (auto& [addr, ac] : *AuthConfigs) {
    if (!ac.Auth.empty()) {
      auto login = detail::decodeAuth(ac.Auth);
      // The loop stops at the first bad login in key order: earlier ones are already expanded,
      // this one and later ones still hold Auth, and the other settings stay loaded.
      if (!login) return login.error();
      ac.Username = std::move(login->first);
      ac.Password = std::move(login->second);
    }
    // Memory keeps a login in one form only, so a changed password cannot disagree with a stale
    // Auth.
    ac.Auth.clear();
    ac.ServerAddress = addr;
  }
  return base::Error();
}

base::Error ConfigFile::SaveToWriter(base::Writer& w) {
  // The file keeps each login as "auth" only.
  credentials::AuthConfigs encoded;
  if (AuthConfigs) {
    for (const auto& [k, ac] : *AuthConfigs) {
      types::AuthConfig copy = ac;
      copy.Auth = detail::encodeAuth(copy);
      copy.Username.clear();
      copy.Password.clear();
      // The address is already the map key, and LoadFromReader sets it again from there.
      copy.ServerAddress.clear();
      encoded.emplace(k, std::move(copy));
    }
  }
  // The original map moves into the guard, which puts it back on success and on both failure
  // returns below. An absent map thus becomes absent again, although the file gets an empty
  // object.
  Restore<std::optional<credentials::AuthConfigs>> restore(AuthConfigs, std::move(AuthConfigs));
  AuthConfigs = std::move(encoded);

  // The CLI sets its User-Agent itself; a stored one would override it.
  std::erase_if(HTTPHeaders, [](const auto& kv) { return base::EqualFold(kv.first, "User-Agent"); });

  // The whole text is built before anything is written, so a serialization failure leaves w
  // untouched.
  auto text = base::json::MarshalIndent(*this, "", "\t");
  if (!text) return text.error();
  auto wrote = w.Write(*text);
  if (!wrote) return wrote.error();
  return base::Error();
}

credentials::AuthConfigs& ConfigFile::GetAuthConfigs() {
  if (!AuthConfigs) AuthConfigs.emplace();
  return *AuthConfigs;
}

bool ConfigFile::ContainsAuth() const {
  // A helper entry counts even when its name is empty.
  return !CredentialsStore.empty() || !CredentialHelpers.empty() || (AuthConfigs && !AuthConfigs->empty());
}

ProxyVars ConfigFile::ParseProxyConfig(const std::string& host, ProxyVars runOpts) const {
  ProxyConfig chosen;
  // A host's entry replaces "default" as a whole: if it sets only HTTPSProxy, the default's
  // NoProxy is not used.
  if (auto it = Proxies.find(host); it != Proxies.end()) {
    chosen = it->second;
  } else if (auto def = Proxies.find("default"); def != Proxies.end()) {
    chosen = def->second;
  }
  const std::pair<const char*, const std::string*> vars[] = {
      {"HTTP_PROXY", &chosen.HTTPProxy}, {"HTTPS_PROXY", &chosen.HTTPSProxy}, {"NO_PROXY", &chosen.NoProxy},
      {"FTP_PROXY", &chosen.FTPProxy},   {"ALL_PROXY", &chosen.AllProxy},
  };
  for (const auto& [name, value] : vars) {
    if (value->empty()) continue;
    std::string upper = name;
    std::string lower = base::ToLower(upper);
    // Values the caller gave always win.
    runOpts.try_emplace(upper, *value);
    // Each spelling is checked separately, so a caller's https_proxy does not keep HTTPS_PROXY
    // from being added. A key present without a value also counts as given.
    runOpts.try_emplace(lower, *value);
  }
  return runOpts;
}

std::optional<std::string> ConfigFile::PluginConfig(const std::string& plugin, const std::string& option) const {
  auto p = Plugins.find(plugin);
  if (p == Plugins.end()) return std::nullopt;
  auto o = p->second.find(option);
  if (o == p->second.end()) return std::nullopt;
  return o->second;
}

void ConfigFile::SetPluginConfig(const std::string& plugin, const std::string& option, const std::string& value) {
  // This creates the plug-in's entry even for a removal; the last line drops it again if it ends
  // up empty. That erase invalidates the reference, so it must stay last.
  auto& options = Plugins[plugin];
  if (!value.empty()) {
    options[option] = value;
  } else {
    options.erase(option);
  }
  if (options.empty()) Plugins.erase(plugin);
}

}  // namespace engine::cli::config
