/*
 * Reads a worker's memory figures over SSH again and again and hands them to a reporter. Monitor
 * drives the loop: getInfo runs the command in a new session, parseMemInfo takes two kB figures
 * from its text, and getInfo scales them to bytes. A failed poll goes to Err and the loop carries
 * on; the end of the context stops it. Submit runs on the polling task, so a slow submission
 * delays the next poll.
 */
#include "agent/pkg/usage/usage.h"

#include <cstdio>

#include "base/io.h"

namespace agent::usage {

namespace {

// "Name: 1234 kB" into out; anything else is an error.
base::Error scanKB(std::string_view line, std::string_view name, uint64_t& out) {
  // The caller has matched name at the start of line, so the cut is in range. The copy gives
  // sscanf the terminating zero that a string_view lacks.
  std::string text(line.substr(name.size()));
  unsigned long long v = 0;
  char unit[3] = {};
  // Both fields must convert: "lots kB" stops at the number, while "12 MB" converts but fails on
  // its unit.
  if (std::sscanf(text.c_str(), " %llu %2s", &v, unit) != 2 || std::string_view(unit) != "kB")
    return base::Errorf("unexpected line {:?}", std::string(line));
  out = v;
  return base::Error();
}

class qxcUsageReporter : public SysInfoReporter {
 public:
  qxcUsageReporter(std::string id, logs::Slog l, std::shared_ptr<lease::Client> c)
      : leaseID(std::move(id)), client(std::move(c)), logger(l.With("component", "system-usage-reporter")) {}

  void Err(const base::Error& err) override {
    logger.Warn("Failed to get memory usage for worker", "worker_id", leaseID, "err", err);
  }
  void Submit(const SysInfo& info) override {
    logger.Debug("Reporting usage", "lease_id", leaseID, "mem_total_bytes", static_cast<int64_t>(info.Memory.Total),
                 "mem_available_bytes", static_cast<int64_t>(info.Memory.Available));
    if (!client) return;
    // The time-out hangs on the background context, not the poll's, so stopping Monitor does not
    // cut off a submission under way.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kSubmitTimeout);
    base::Error err = client->SubmitSystemUsage(ctx, leaseID, info.Memory);
    cancel();
    if (err) logger.Warn("Failed to submit memory usage for worker", "worker_id", leaseID, "err", err);
  }

  std::string leaseID;
  std::shared_ptr<lease::Client> client;
  logs::Slog logger;
};

}  // namespace

base::Result<memInfo> parseMemInfo(std::string_view text) {
  memInfo out;
  constexpr size_t kMaxLine = 64 << 10;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves end at npos: line takes the rest and text becomes
    // empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() > kMaxLine) return base::New("line too long");
    if (line.rfind("MemTotal:", 0) == 0) {
      if (base::Error err = scanKB(line, "MemTotal:", out.memTotalKB)) return err;
    } else if (line.rfind("MemAvailable:", 0) == 0) {
      if (base::Error err = scanKB(line, "MemAvailable:", out.memAvailableKB)) return err;
    }
  }
  return out;
}

base::Result<SysInfo> getInfo(const base::Context& ctx, const rvsdk::ssh::ClientPtr& ssh) {
  auto s = ssh->Exec(ctx, "cat /proc/meminfo");
  if (!s) return base::Wrap(s.error(), "new SSH session");
  // A command that never answers must not outlive the poll's context:
  // its end closes the session, which ends the read.
  auto session = *s;
  auto stopClose = base::AfterFunc(ctx, [session] { session->Close().Ignore(); });
  auto out = base::ReadAll(*session);
  stopClose();
  // Checked before the read's result: once the context has closed the session, a failed or short
  // read is only a consequence.
  if (ctx.Err()) {
    session->Close().Ignore();
    return ctx.Err();
  }
  auto status = session->Wait(ctx);
  session->Close().Ignore();
  if (!out) return base::Wrap(out.error(), "cat /proc/meminfo over SSH");
  if (!status) return base::Wrap(status.error(), "cat /proc/meminfo over SSH");
  if (*status != 0)
    return base::Wrap(base::Errorf("exit status {}", *status), "cat /proc/meminfo over SSH");
  auto mi = parseMemInfo(*out);
  if (!mi) return base::Wrap(mi.error(), "parse meminfo");
  // A figure of 42 kB becomes 43008 bytes; a line that was missing stays 0.
  return SysInfo{.Memory = {.Total = mi->memTotalKB * 1024, .Available = mi->memAvailableKB * 1024}};
}

void Monitor(const base::Context& ctx, const rvsdk::ssh::ClientPtr& ssh, std::shared_ptr<SysInfoReporter> reporter,
             base::Duration interval, base::Clock& clock) {
  if (ctx.Err()) return;
  auto ticker = clock.NewTicker(interval);
  for (;;) {
    auto info = getInfo(ctx, ssh);
    // A poll cut short by the context is neither submitted nor reported as an error.
    if (ctx.Err()) break;
    if (info) reporter->Submit(*info);
    else reporter->Err(info.error());
    bool done = false;
    base::Select(base::OnRecv(ticker->C()), base::OnDone(ctx, [&] { done = true; }));
    if (done) break;
  }
  ticker->Stop();
}

std::shared_ptr<SysInfoReporter> NewUsageReporter(std::string leaseID, logs::Slog logger,
                                                  std::shared_ptr<lease::Client> client) {
  return std::make_shared<qxcUsageReporter>(std::move(leaseID), std::move(logger), std::move(client));
}

}  // namespace agent::usage
