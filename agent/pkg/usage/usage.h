// Memory reporting of a worker reached over SSH: every 10 s the worker's
// `cat /proc/meminfo` is read through its SSH connection and the figures, in
// bytes, go to the lease service's usage ingestion.
//
//   base::Go([=] { usage::Monitor(ctx, ssh, usage::NewUsageReporter(lease_id, logger, client)); });
//
// Monitor runs on its caller's task; a reporter may be used from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/pkg/lease/client.h"
#include "agent/pkg/logs/logger.h"
#include "base/clock.h"
#include "base/context.h"
#include "rvsdk/ssh/client.h"

namespace agent::usage {

inline constexpr base::Duration kPollInterval = std::chrono::seconds(10);
inline constexpr base::Duration kSubmitTimeout = std::chrono::seconds(10);

struct SysInfo {
  lease::MemoryUsage Memory;  // bytes
};

struct memInfo {
  uint64_t memTotalKB = 0;
  uint64_t memAvailableKB = 0;
};

class SysInfoReporter {
 public:
  virtual ~SysInfoReporter() = default;
  virtual void Err(const base::Error& err) = 0;
  virtual void Submit(const SysInfo& info) = 0;
};

// The MemTotal and MemAvailable lines of /proc/meminfo; a missing line
// leaves its figure at 0, a line that does not scan is an error.
[[nodiscard]] base::Result<memInfo> parseMemInfo(std::string_view text);

// The worker's memory in bytes, from `cat /proc/meminfo` in a new session.
[[nodiscard]] base::Result<SysInfo> getInfo(const base::Context& ctx, const rvsdk::ssh::ClientPtr& ssh);

// Polls at once and then every interval until ctx ends; a slow poll makes
// missed ticks collapse into one.
void Monitor(const base::Context& ctx, const rvsdk::ssh::ClientPtr& ssh, std::shared_ptr<SysInfoReporter> reporter,
             base::Duration interval = kPollInterval, base::Clock& clock = base::RealClock());

// Submits each poll's figures for the lease; failures are logged.
std::shared_ptr<SysInfoReporter> NewUsageReporter(std::string leaseID, logs::Slog logger,
                                                  std::shared_ptr<lease::Client> client);

}  // namespace agent::usage
