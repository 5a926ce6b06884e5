// Start-up migrations of settings that older releases kept elsewhere. Each
// runs at every start and finds nothing to do once its work is done.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "agent/pkg/config/config.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/state/files.h"
#include "agent/pkg/state/store.h"
#include "agent/pkg/token/cloud_token.h"
#include "agent/pkg/token/profile.h"
#include "agent/pkg/version/version.h"

namespace agent::config {

namespace {

constexpr const char* kLegacyTokenKey = "cloud.token";

// The per-user application-settings folder: $XDG_CONFIG_HOME, else ~/.config.
base::Result<std::string> UserConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return state::Join(home, ".config");
}

// A missing legacy file is success, which lets this run at every start. Other stat errors are
// returned, such as ENOTDIR when a part of the path is a plain file.
base::Error MigrateCloudProperties(const std::string& legacy_dir, const std::string& present) {
  std::string old = state::Join(state::Join(legacy_dir, "v1"), "cloud.properties");
  struct stat st {};
  if (::stat(old.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Error();
    return base::Wrap(state::MakePathError("stat", old, errno), "check for legacy config");
  }
  // The present file is read last: a key it already has keeps its value.
  auto merged = readProperties({old, present});
  if (!merged) return base::Wrap(merged.error(), "load legacy config");
  // Neither file holds a key; going on would create an empty present file for nothing.
  if (merged->Len() == 0) return base::Error();
  logs::Logger().Info("Migrating config file...", "from", old, "to", present);
  return writeTo(present, *merged);
}

base::Error RemoveLegacyDir(const std::string& dir) {
  // Checked before anything else because remove_all below would resolve a relative path against
  // the working directory.
  if (dir.empty() || dir.front() != '/') return base::New("legacy config cleanup requires absolute path");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Error();
    return base::Wrap(state::MakePathError("stat", dir, errno), "cleanup legacy config dir");
  }
  // stat follows links, so a link to a folder passes this test; remove_all then deletes the link
  // itself and not the folder it points to.
  if (!S_ISDIR(st.st_mode)) {
    return base::Wrap(state::MakePathError("stat", dir, ENOTDIR), "cleanup legacy config dir");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::Wrap(base::New(ec.message()), "cleanup legacy config dir");
  logs::Logger().Info("Removed legacy configuration directory", "location", dir);
  return base::Error();
}

// The order protects the user's settings: the legacy folder is deleted only after its values were
// merged and written. If the merge fails, the early return leaves the folder for the next start.
Migration LocationMigration(std::string legacy_dir) {
  return [legacy_dir = std::move(legacy_dir)](Config& c) -> base::Error {
    if (auto err = MigrateCloudProperties(legacy_dir, c.CloudPropertiesLocation())) {
      return base::Wrap(err, "migrating cloud.properties");
    }
    if (auto err = RemoveLegacyDir(legacy_dir)) return base::Wrap(err, "cleaning legacy config directory");
    return base::Error();
  };
}

// Works in two passes so that no file is rewritten until the tokens of both have parsed. With a
// good token in the first file and a bad one in the second, the first may already be stored, but
// both files keep their lines and the next start tries again.
Migration TokenMigration(std::shared_ptr<state::Store> store) {
  return [store = std::move(store)](Config& c) -> base::Error {
    const std::vector<std::string> files = {c.QXPropertiesLocation(), c.CloudPropertiesLocation()};
    // Carry the tokens over first; the one of cloud.properties is stored last.
    for (const auto& path : files) {
      // loadProperties gives an empty set when the file is missing or cannot be read, so such a
      // file simply counts as one without a token.
      Properties p = loadProperties({path});
      auto value = p.Get(kLegacyTokenKey);
      if (!value) continue;
      auto parsed = token::ParseCloudToken(*value);
      if (!parsed.ok) return base::New("invalid cloud token format");
      oauth2::Token t = token::WithParsedProfile(parsed.token, token::profileParserQXC());
      if (store) store->SaveAuthInfo(parsed.prefix, t);
    }
    // Then take them out of the files (their comments go too).
    for (const auto& path : files) {
      Properties p = loadProperties({path});
      // Without this test each start would rewrite both files, even with no token in them.
      if (!p.Has(kLegacyTokenKey)) continue;
      p.Remove(kLegacyTokenKey);
      if (auto err = writeTo(path, p)) {
        logs::Logger().Warn("Failed to remove legacy token", "location", path, "err", err);
      }
    }
    return base::Error();
  };
}

}  // namespace

// The location step comes first: a token in the legacy cloud.properties must reach the present
// file before the token step looks there.
Migrations WithMigrationFrom(std::string legacy_dir, std::shared_ptr<state::Store> store) {
  return {LocationMigration(std::move(legacy_dir)), TokenMigration(std::move(store))};
}

// Fails only when the folder for user settings cannot be determined; the legacy folder itself need
// not exist.
base::Result<Migrations> WithMigration(std::shared_ptr<state::Store> store) {
  auto dir = UserConfigDir();
  if (!dir) return base::Wrap(dir.error(), "user config dir (loading config)");
  return WithMigrationFrom(state::Join(*dir, version::kAppID), std::move(store));
}

}  // namespace agent::config
