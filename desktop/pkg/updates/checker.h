// The update checker: asks the versions endpoint for the latest version 24
// hours after its previous wait began and whenever the shell triggers it,
// and tells whether that version is newer than this build. The menu reads
// UpdateAvailable (its "New version available" item and attention icon) and
// may register a listener called after every fetch.
//
//   auto checker = updates::NewChecker(ctx, log, cfg.Update.Endpoints.Versions,
//                                      cfg.Update.Endpoints.Appcast, cfg.Update.Channel);
//   checker->OnChange([&](bool available) { menu.ShowNewVersion(available); });
//   checker->Trigger();
//
// Any task may call any member at once; the checker's own task is the only
// writer of the fetched version.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pkg/logs/logger.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "desktop/pkg/updates/binding.h"
#include "desktop/pkg/updates/semver.h"

namespace desktop::updates {

// The build's mode: "desktop", or "devel" for a development build, which
// never reports an update.
extern const std::string_view kMode;

inline constexpr base::Duration kCheckInterval = std::chrono::hours(24);
inline constexpr base::Duration kFetchTimeout = std::chrono::seconds(30);

struct versionInfo {
  ClientVersion latest;   // empty until the first fetch and after a failed one
  ClientVersion current;  // this build's version
};

// What tests change; the defaults are the build's.
struct CheckerOptions {
  base::Clock* clock = &base::RealClock();
  ClientVersion current;  // empty: the build's version
  std::string mode;       // empty: kMode
  std::shared_ptr<Binding> binding;  // null: CurrentBinding()
};

class Checker {
 public:
  // Asks the task to fetch now; dropped when a fetch is under way. Never waits.
  void Trigger();
  bool UpdateAvailable() const;
  // The latest version fetched ("" for none).
  ClientVersion Latest() const;
  // fn is called on the checker's task after every fetch with
  // UpdateAvailable(); it must be quick.
  void OnChange(std::function<void(bool available)> fn);
  // Closed once the checker's task has ended (after its context ended).
  base::Chan<base::Unit> Done() const { return done_; }

  // For NewChecker.
  Checker(std::string endpoint, std::string channel, agent::logs::Slog log, CheckerOptions opts);

 private:
  friend std::shared_ptr<Checker> NewChecker(const base::Context&, agent::logs::Slog, std::string, std::string,
                                             std::string, CheckerOptions);
  void run(const base::Context& ctx);

  mutable std::mutex mu_;  // guards version_.latest and listeners_
  versionInfo version_;
  const std::string mode;
  const base::Chan<base::Unit> trigger = base::MakeChan<base::Unit>();
  const std::string versionEndpoint;
  const std::string channel;
  const agent::logs::Slog log_;
  base::Clock* const clock_;
  std::vector<std::function<void(bool)>> listeners_;
  base::Chan<base::Unit> done_;
};

// Makes the checker and starts its task, which ends with ctx. No fetch
// happens at creation. A non-empty appcast URL goes to the binding.
std::shared_ptr<Checker> NewChecker(const base::Context& ctx, agent::logs::Slog log, std::string versionEndpoint,
                                    std::string appcastURL, std::string channel, CheckerOptions opts = {});

// The latest version from the endpoint, asked under ctx ("" on any failure, logged at debug
// as "Cannot check new versions" with `err`). A "latest" that is not a
// strict semantic version is logged at warn; it never counts as an update.
ClientVersion fetchVersions(const base::Context& ctx, const std::string& endpoint, const std::string& channel, const agent::logs::Slog& log);

// Whether latest is an update for current in mode (see Checker).
bool IsUpdate(std::string_view mode, const ClientVersion& current, const ClientVersion& latest);

// The "check-for-updates" action: triggers the checker, then the binding's
// user-initiated check.
void TriggerUpdates(Checker& checker, const std::shared_ptr<Binding>& binding = CurrentBinding());

}  // namespace desktop::updates
