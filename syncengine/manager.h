// The session manager: creates, lists, flushes, pauses, resumes and
// terminates sessions, picked by a Selection. Records persist in the data
// folder and are loaded again (and their sessions started) by New, so
// sessions outlive the process. An RPC service sits directly on it: every
// operation takes the caller's context and returns an error value.
//
//   auto m = syncengine::Manager::New(logger.Sublogger("sync"), data_dir);
//   auto id = (*m)->Create(ctx, {.alpha = *ParseURL(local), .beta = *ParseURL(remote)});
//   (*m)->Flush(ctx, syncengine::Selection::ByIDs({*id}));
//
// Several tasks may use one Manager at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "syncengine/logging.h"
#include "syncengine/selection.h"
#include "syncengine/session.h"

namespace syncengine {

class Controller;

class Manager {
 public:
  // Uses data_dir (empty: DataDirectory()), creating its folders 0700, and
  // loads every session record found there. A record that cannot be
  // loaded is logged and skipped.
  [[nodiscard]] static base::Result<std::unique_ptr<Manager>> New(Logger logger, std::string data_dir = "");
  ~Manager();

  // Validates the creation request, connects both endpoints (unless paused)
  // and starts the session. Returns the new session's identifier.
  [[nodiscard]] base::Result<std::string> Create(const base::Context& ctx, const CreationSpecification& spec);

  struct Listing {
    uint64_t state_index = 0;
    std::vector<SessionState> sessions;  // in creation order
  };
  // The selected sessions. With a previous state index other than 0 the
  // call waits until the state has moved past it (or ctx ends).
  [[nodiscard]] base::Result<Listing> List(const base::Context& ctx, const Selection& selection,
                                           uint64_t previous_state_index = 0);
  // Waits until every selected session has completed a cycle; fails for a
  // paused or disconnected session (all are tried; errors are joined).
  [[nodiscard]] base::Error Flush(const base::Context& ctx, const Selection& selection);
  [[nodiscard]] base::Error Pause(const base::Context& ctx, const Selection& selection);
  [[nodiscard]] base::Error Resume(const base::Context& ctx, const Selection& selection);
  [[nodiscard]] base::Error Terminate(const base::Context& ctx, const Selection& selection);

  // Stops every session's task; records stay for the next start.
  void Shutdown();

  const std::string& data_directory() const { return data_dir_; }

 private:
  Manager(Logger logger, std::string data_dir);
  [[nodiscard]] base::Result<std::vector<std::shared_ptr<Controller>>> Select(const Selection& selection);
  void Changed();

  Logger logger_;
  std::string data_dir_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace syncengine
