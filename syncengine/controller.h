// One session at work: connects its two endpoints through the protocol
// handlers, polls them, reconciles against the ancestor, moves contents and
// applies changes, and keeps the session's record, ancestor and caches in
// the data folder. A lost endpoint is reconnected with a doubling wait (1 s
// to 30 s); Resume and Flush do not wait for it.
//
// The manager owns controllers; all methods may be called from any task.
#pragma once

#include <atomic>
#include <functional>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"
#include "syncengine/endpoint.h"
#include "syncengine/logging.h"
#include "syncengine/session.h"

namespace syncengine {

struct DataPaths {
  std::string sessions;
  std::string archives;
  std::string caches;
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  Controller(Logger logger, DataPaths paths, SessionState record, Snapshot ancestor);
  ~Controller();

  // A new session: connects both endpoints within ctx (unless paused),
  // then saves the record and starts. Fails with the connection's error,
  // leaving nothing behind.
  [[nodiscard]] static base::Result<std::shared_ptr<Controller>> Create(const base::Context& ctx, Logger logger,
                                                                        DataPaths paths, SessionState record);
  // A session from its record in the data folder; starts unless paused.
  [[nodiscard]] static base::Result<std::shared_ptr<Controller>> Load(Logger logger, DataPaths paths,
                                                                      const std::string& identifier);

  SessionState State() const;
  // Called (on any task, without locks held) whenever the state changes.
  void SetObserver(std::function<void()> observer);
  // Waits for a whole cycle that starts after the call. Fails at once when
  // the session is paused or not connected.
  [[nodiscard]] base::Error Flush(const base::Context& ctx);
  // Flush in two steps, so that one caller can flush many sessions at once
  // without a task each: the channel receives the flush's result.
  [[nodiscard]] base::Result<base::Chan<base::Error>> StartFlush();
  [[nodiscard]] base::Error Pause();
  [[nodiscard]] base::Error Resume();
  // Stops the session's task (shutdown of the manager).
  void Halt();
  // Halts and removes the session's record, ancestor and caches.
  [[nodiscard]] base::Error Terminate();

 private:
  struct FlushRequest {
    base::Chan<base::Error> reply;
    // Scans started before the request: a cycle whose last scan has a
    // later number saw every change made before it.
    uint64_t after = 0;
  };

  void Start(std::unique_ptr<Endpoint> alpha, std::unique_ptr<Endpoint> beta);
  void Run(base::Context ctx, std::unique_ptr<Endpoint> alpha, std::unique_ptr<Endpoint> beta);
  base::Error Connect(const base::Context& ctx, std::unique_ptr<Endpoint>& alpha, std::unique_ptr<Endpoint>& beta);
  base::Error Synchronize(const base::Context& ctx, Endpoint& alpha, Endpoint& beta);
  base::Error Cycle(const base::Context& ctx, Endpoint& alpha, Endpoint& beta);
  // Takes queued flush requests into waiting_; true when one of them came
  // after the scan numbered scan.
  bool FlushWaitsPast(uint64_t scan);
  base::Error Transfer(const base::Context& ctx, Endpoint& from, Endpoint& to, const std::vector<Change>& changes,
                       std::vector<Problem>& problems);
  void FailFlushes(const base::Error& err);
  void SetStatus(Status s);
  base::Error SaveRecord();
  void SaveArchive();

  void Notify();

  Logger logger_;
  DataPaths paths_;
  base::Chan<FlushRequest> flushes_ = base::MakeChan<FlushRequest>(64);
  base::Chan<base::Unit> kick_ = base::MakeChan<base::Unit>(1);

  mutable std::mutex mu_;  // guards state_, cancel_, task_
  SessionState state_;
  std::function<void()> observer_;
  base::CancelFunc cancel_;
  base::Task task_;

  // Touched only by the session's task.
  Snapshot ancestor_;
  std::shared_ptr<const Snapshot> last_alpha_, last_beta_;
  bool force_ = true;
  std::vector<FlushRequest> waiting_;
  std::atomic<uint64_t> scans_{0};
  bool root_halted_ = false;
  bool cycle_changed_ = false;  // the last cycle planned changes or problems
};

}  // namespace syncengine
