/*
 * Runs copies of prepared checks in order and gathers them, with their errors and finish times,
 * into a Run. A check's mode decides whether it takes part, and its level whether its failure ends
 * the run.
 */
#include "agent/pkg/diagnosis/diagnosis.h"

#include <algorithm>

namespace agent::diagnosis {

Check NewCheck(std::string id, std::string name, std::string description, std::string negative_description,
               Level level, Mode mode, CheckFunc check) {
  Check c;
  c.id_ = std::move(id);
  c.Name = std::move(name);
  c.Description = std::move(description);
  c.NegativeDescription = std::move(negative_description);
  c.Level = level;
  c.Mode = mode;
  c.check_ = std::move(check);
  return c;
}

bool Check::Complains(const std::vector<diagnosis::Mode>& modes) const {
  return modes.empty() || std::find(modes.begin(), modes.end(), Mode) != modes.end();
}

Run Run::Excluding(std::string_view id, base::Clock& clock) const {
  diagnosis::Run out;
  out.StartedAt = clock.Now();
  for (const Check& c : Checks) {
    // Drops every check with this id; the kept ones carry their earlier results along, as nothing
    // is run again.
    if (c.id() != id) out.Checks.push_back(c);
  }
  return out;
}

const Check* Run::FirstFailed() const {
  for (const Check& c : Checks) {
    if (!c.Ok()) return &c;
  }
  return nullptr;
}

void Diagnosis::Run(const base::Context& ctx, const logs::Slog& logger, std::vector<Mode> modes) {
  diagnosis::Run run;
  run.StartedAt = clock_->Now();
  run.Checks.reserve(prepared_.size());
  for (const Check& prepared : prepared_) {
    if (!prepared.Complains(modes)) continue;
    // Working on a copy keeps results out of prepared_, so each run starts from unexecuted checks.
    Check c = prepared;
    // A check without a function counts as passed.
    c.err_ = c.check_ ? c.check_(ctx) : base::Error();
    c.ExecutedAt = clock_->Now();
    run.Checks.push_back(c);
    if (c.err_) {
      logger.Warn("[FAIL] Finished", "err", c.err_, "check", c.id(), "name", c.Name, "description",
                  c.NegativeDescription);
      // Comes after the check is stored and logged, so the failure that ends a run is its last
      // entry.
      if (c.Level == 1) break;
    } else {
      logger.Info("[OK] Finished", "check", c.id(), "name", c.Name, "description", c.Description);
    }
  }
  executed_ = std::move(run);
}

}  // namespace agent::diagnosis
