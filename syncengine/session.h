// The records a session manager hands out and takes: what a new session is
// made of, and the state of one session as listed.
//
// Values; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "syncengine/config.h"
#include "syncengine/entry.h"
#include "syncengine/selection.h"
#include "syncengine/url.h"

namespace syncengine {

struct CreationSpecification {
  URL alpha;
  URL beta;
  Configuration configuration;
  Labels labels;
  bool paused = false;
  std::string name;  // optional; letters, digits and "-" only
};

enum class Status {
  Disconnected,
  HaltedOnRootDeletion,
  ConnectingAlpha,
  ConnectingBeta,
  Watching,
  Scanning,
  Reconciling,
  Staging,
  Transitioning,
  Saving,
};

// "Disconnected", "Watching for changes", ...
const char* StatusText(Status s);

struct SessionState {
  std::string identifier;
  uint32_t version = 0;
  base::Time creation_time{};
  URL alpha;
  URL beta;
  Configuration configuration;
  Labels labels;
  std::string name;
  bool paused = false;

  Status status = Status::Disconnected;
  bool alpha_connected = false;
  bool beta_connected = false;
  // The failure that last cut the session off, empty while it runs.
  std::string last_error;
  uint64_t successful_cycles = 0;
  // Paths where both sides changed in the last cycle (alpha's content won).
  std::vector<std::string> conflicts;
  std::vector<Problem> alpha_problems;
  std::vector<Problem> beta_problems;
};

// The check a listing's reader applies to each state it receives: an
// identifier, both endpoint paths and a known version. Fails with
// "invalid session state: ..." naming what is missing.
[[nodiscard]] base::Error Validate(const SessionState& s);

}  // namespace syncengine
