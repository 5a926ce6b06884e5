/*
 * Wraps a stream so that its traffic is added to a shared ConnectionInfo, and runs a task that
 * hands the totals to the keeper on each tick. The stream and the task each hold a reference to
 * the ConnectionInfo and meet only there, through its atomic counters. The task ends with ctx.
 */
#include "agent/pkg/tunnel/connection_info.h"

#include "base/task.h"
#include "rvsdk/ssh/client.h"

namespace agent::tunnel {
namespace {

constexpr base::Duration kReportEvery = std::chrono::seconds(10);

// Bytes get counted in one of two ways: by Read and Write here, or through Counted when a session
// uses the Inner stream directly. Bytes moved on Inner pass this class by and must be reported, or
// they are missing from the totals.
class ReportingConn : public base::net::Stream, public rvsdk::ssh::CountingTransport {
 public:
  ReportingConn(base::net::StreamPtr conn, std::shared_ptr<ConnectionInfo> info)
      : conn_(std::move(conn)), info_(std::move(info)) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    auto r = conn_->Read(p, n);
    // A failed read adds nothing.
    info_->AddRead(r ? static_cast<int64_t>(*r) : 0);
    return r;
  }
  base::Result<size_t> Write(const char* p, size_t n) override {
    auto r = conn_->Write(p, n);
    info_->AddWrote(r ? static_cast<int64_t>(*r) : 0);
    return r;
  }
  using Stream::Write;
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  base::Error Close() override { return conn_->Close(); }
  std::string LocalAddress() const override { return conn_->LocalAddress(); }
  std::string RemoteAddress() const override { return conn_->RemoteAddress(); }

  base::net::StreamPtr Inner() const override { return conn_; }
  void Counted(int64_t read, int64_t wrote) override {
    info_->AddRead(read);
    info_->AddWrote(wrote);
  }
  void SetRefresh(std::function<void()> refresh) override { info_->SetRefresh(std::move(refresh)); }

 private:
  base::net::StreamPtr conn_;
  std::shared_ptr<ConnectionInfo> info_;
};

}  // namespace

base::net::StreamPtr ConnectionInfo::Wrap(base::net::StreamPtr conn) {
  // shared_from_this needs an owning shared_ptr, which NewConnectionInfo provides.
  return std::make_shared<ReportingConn>(std::move(conn), shared_from_this());
}

std::shared_ptr<ConnectionInfo> NewConnectionInfo(const base::Context& ctx, int index,
                                                  std::shared_ptr<broker::EngineKeeper> keeper, base::Clock& clock) {
  auto info = std::make_shared<ConnectionInfo>(index, clock.Now());
  // The task's own reference keeps info alive until ctx ends, even if the caller drops it.
  info->task_ = base::Go(
      [ctx, info, keeper, &clock] {
        auto ticker = clock.NewTicker(kReportEvery);
        for (;;) {
          bool done = false;
          base::Select(base::OnRecv(ticker->C()), base::OnDone(ctx, [&] { done = true; }));
          if (done) break;
          // Without a keeper the task still waits for ctx, so Done behaves the same.
          if (!keeper) continue;
          info->Refresh();
          keeper->Submit(broker::ConnectionReportAction{
              .Idx = info->Index(), .Latency = info->Latency(), .Read = info->DataRead(), .Write = info->DataWrote()});
        }
        ticker->Stop();
      },
      "connection-statistics");
  return info;
}

}  // namespace agent::tunnel
