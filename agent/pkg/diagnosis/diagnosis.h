// The self-check runner: runs a prepared list of checks in order, for the
// modes asked, stops at the first failing check of level 1, logs one line per
// check and keeps the result as a Run.
//
//   diagnosis::Diagnosis d({diagnosis::NewCheck("discovery", "Zones answer", "...", "...", 1, 0, fn)});
//   d.Run(ctx, logger);                 // every mode
//   const diagnosis::Run& run = d.Executed();
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/logs/logger.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"

namespace agent::diagnosis {

using Mode = int;
using Level = int;

// A check function: success or the reason the check failed.
using CheckFunc = std::function<base::Error(const base::Context&)>;

// Thread-safety: a plain value; any task may read it, one task runs it.
class Check {
 public:
  std::string Name;                 // a short statement of what should hold
  std::string Description;          // logged when the check passes
  std::string NegativeDescription;  // logged when it fails
  diagnosis::Level Level = 0;       // 1: a failure ends the run
  diagnosis::Mode Mode = 0;
  std::optional<base::Time> ExecutedAt;  // when the check finished; none before it ran

  const std::string& id() const { return id_; }
  // True when the check has no error (it passed, or has not run).
  bool Ok() const { return !err_; }
  // The text of the check's error; empty when it has none.
  std::string Error() const { return err_.Message(); }
  // The check's error itself, keeping its cause for kind tests.
  const base::Error& Err() const { return err_; }
  // True when no mode is given or the check's mode is one of them.
  bool Complains(const std::vector<diagnosis::Mode>& modes) const;

 private:
  friend Check NewCheck(std::string id, std::string name, std::string description,
                        std::string negative_description, diagnosis::Level level, diagnosis::Mode mode,
                        CheckFunc check);
  friend class Diagnosis;
  base::Error err_;
  std::string id_;
  CheckFunc check_;
};

Check NewCheck(std::string id, std::string name, std::string description, std::string negative_description,
               Level level, Mode mode, CheckFunc check);

// A finished run: the checks that ran, in order, with their results.
// Thread-safety: a plain value; any task may read it.
struct Run {
  base::Time StartedAt{};
  std::vector<Check> Checks;

  // A new run started now with the same checks except those with the id.
  diagnosis::Run Excluding(std::string_view id, base::Clock& clock = base::RealClock()) const;
  // The first check that failed, or nullptr.
  const Check* FirstFailed() const;
};

// Not safe for concurrent use: one task runs it and reads Executed.
class Diagnosis {
 public:
  explicit Diagnosis(std::vector<Check> prepared, base::Clock& clock = base::RealClock())
      : prepared_(std::move(prepared)), clock_(&clock) {}

  // Runs the prepared checks that complain for the modes (all when none is
  // given) one after another on this task, logging "[OK] Finished" at info or
  // "[FAIL] Finished" at warn for each, and stopping after a failing check of
  // level 1. Replaces the executed run.
  void Run(const base::Context& ctx, const logs::Slog& logger, std::vector<Mode> modes = {});
  const diagnosis::Run& Executed() const { return executed_; }

 private:
  std::vector<Check> prepared_;
  diagnosis::Run executed_;
  base::Clock* clock_;
};

}  // namespace agent::diagnosis
