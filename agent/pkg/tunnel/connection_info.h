// Statistics of one worker connection: bytes read and written on the SSH
// transport (framing and encryption included) and the latest keep-alive
// round trip, reported to the engine-state keeper every 10 seconds as
// running totals.
//
//   auto info = tunnel::NewConnectionInfo(stats_ctx, /*index=*/0, keeper);
//   conn = info->Wrap(conn);        // counts every read and write
//   info->UpdateLatency(rtt);
//
// Counting is lock-free, so the transport never waits on the statistics
// task or the keeper. When the SSH session reads and writes the socket
// itself it reports the counts, brought up to date before each report.
// One ConnectionInfo may be used from many tasks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/pkg/broker/transitions.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/net/stream.h"
#include "base/task.h"

namespace agent::tunnel {

class ConnectionInfo : public std::enable_shared_from_this<ConnectionInfo> {
 public:
  // The latest keep-alive round trip and the totals since the start.
  base::Duration Latency() const { return base::Duration(latency_.load()); }
  int64_t DataRead() const { return read_.load(); }
  int64_t DataWrote() const { return wrote_.load(); }
  base::Time Started() const { return started_; }
  int Index() const { return index_; }

  // A stream that passes everything through to conn and counts the bytes
  // of each read and each write (an rvsdk::ssh::CountingTransport, so an
  // SSH session over it may count instead).
  base::net::StreamPtr Wrap(base::net::StreamPtr conn);
  // Run before each report to bring the counts up to date.
  void SetRefresh(std::function<void()> refresh) {
    std::lock_guard<std::mutex> lk(refresh_mu_);
    refresh_ = std::move(refresh);
  }
  void Refresh() {
    std::function<void()> r;
    {
      std::lock_guard<std::mutex> lk(refresh_mu_);
      r = refresh_;
    }
    if (r) r();
  }
  void UpdateLatency(base::Duration d) { latency_.store(d.count()); }
  void AddRead(int64_t n) { read_.fetch_add(n, std::memory_order_relaxed); }
  void AddWrote(int64_t n) { wrote_.fetch_add(n, std::memory_order_relaxed); }

  // Closed once the statistics task has ended (after ctx ended).
  base::Chan<base::Unit> Done() const { return task_.Done(); }

  ConnectionInfo(int index, base::Time started) : index_(index), started_(started) {}
  base::Task task_;  // set once by NewConnectionInfo

 private:
  const int index_;
  const base::Time started_;
  std::atomic<base::Duration::rep> latency_{0};
  std::atomic<int64_t> read_{0};
  std::atomic<int64_t> wrote_{0};
  std::mutex refresh_mu_;  // guards refresh_
  std::function<void()> refresh_;
};

// Starts the statistics of slot index, ended by ctx. With a keeper, a
// ConnectionReportAction with the running totals is submitted on every
// tick (10 s on clock); the submit only queues it. clock
// must outlive the task (see Done).
std::shared_ptr<ConnectionInfo> NewConnectionInfo(const base::Context& ctx, int index,
                                                  std::shared_ptr<broker::EngineKeeper> keeper,
                                                  base::Clock& clock = base::RealClock());

}  // namespace agent::tunnel
