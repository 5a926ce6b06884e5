// The agent program's side of the endpoint protocol: one local endpoint,
// driven by the engine's requests until the input ends.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/task.h"
#include "syncengine/convert.h"
#include "syncengine/local.h"
#include "syncengine/remote.h"
#include "syncengine/version.h"
#include "syncengine/wire.h"

namespace syncengine {
namespace {

class Server {
 public:
  Server(base::Reader& in, base::Writer& out, const Logger& logger)
      : inbox_(std::make_shared<Inbox>(in)), writer_(out), logger_(logger) {}

  base::Error Run() {
    // Frames are read on a task of their own, so the input keeps flowing
    // while this task writes staged files to disk.
    auto inbox = inbox_;
    base::Task reader = base::Go([inbox] { inbox->ReadFrames(); }, "agent reader");
    base::Error err = Dispatch();
    inbox_->Stop();
    // After a clean end the reader has finished; after a failure it may
    // still wait for input, and keeps the inbox alive by itself.
    if (!err) reader.Wait();
    return err;
  }

 private:
  struct Inbox {
    explicit Inbox(base::Reader& in) : reader(in) {}
    static constexpr size_t kQueueBytes = 8u << 20;

    void ReadFrames() {
      for (;;) {
        auto frame = reader.Read();
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopped || queued_bytes < kQueueBytes; });
        if (stopped) return;
        if (!frame) {
          read_error = frame.error();
          cv.notify_all();
          return;
        }
        queued_bytes += frame->size();
        queue.push_back(std::move(*frame));
        cv.notify_all();
      }
    }

    // The next frame, or the reader's error once the queue is empty.
    base::Result<std::string> Next() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !queue.empty() || read_error; });
      if (queue.empty()) return read_error;
      std::string f = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= f.size();
      cv.notify_all();
      return f;
    }

    void Stop() {
      {
        std::lock_guard lock(mu);
        stopped = true;
      }
      cv.notify_all();
    }

    FrameReader reader;
    std::mutex mu;  // guards queue, queued_bytes, read_error, stopped
    std::condition_variable cv;
    std::deque<std::string> queue;
    size_t queued_bytes = 0;
    base::Error read_error;
    bool stopped = false;
  };

  base::Error Dispatch() {
    for (;;) {
      auto frame = inbox_->Next();
      if (!frame) {
        if (base::Is(frame.error(), base::ErrEOF())) return base::Error();
        return frame.error();
      }
      proto::Request req;
      if (!req.ParseFromString(*frame)) return base::New("endpoint protocol: undecodable request");
      base::Error err;
      switch (req.kind_case()) {
        case proto::Request::kInitialize: err = Initialize(req.initialize()); break;
        case proto::Request::kScan: err = Scan(req.scan()); break;
        case proto::Request::kStage: err = Stage(req.stage()); break;
        case proto::Request::kFetch: err = Fetch(req.fetch()); break;
        case proto::Request::kTransition: err = Transition(req.transition()); break;
        default: return base::New("endpoint protocol: unknown request");
      }
      if (err) return err;
    }
  }

  base::Error Reply(const proto::Response& resp) {
    if (auto e = writer_.Write(resp.SerializeAsString())) return e;
    return writer_.Flush();
  }

  base::Error Initialize(const proto::InitializeRequest& init) {
    proto::Response resp;
    resp.mutable_initialize();
    Configuration cfg = FromProto(init.configuration());
    if (endpoint_) {
      resp.mutable_initialize()->set_error("endpoint already initialized");
    } else if (init.root().empty() || init.root()[0] != '/') {
      resp.mutable_initialize()->set_error("root must be an absolute path");
    } else if (auto e = Validate(cfg)) {
      resp.mutable_initialize()->set_error(e.Message());
    } else {
      endpoint_ = NewLocalEndpoint(init.root(), init.alpha() ? cfg.alpha : cfg.beta);
      logger_.Debugf("Endpoint initialized for session {} at {}", init.session(), init.root());
    }
    return Reply(resp);
  }

  base::Error Scan(const proto::ScanRequest& scan) {
    proto::Response resp;
    auto* out = resp.mutable_scan();
    if (!endpoint_) {
      out->set_error("endpoint not initialized");
      return Reply(resp);
    }
    auto result = endpoint_->Scan(ctx_);
    if (!result) {
      out->set_error(result.error().Message());
      return Reply(resp);
    }
    if (scan.have_previous() && last_ && SameSnapshot(*last_, *result->snapshot)) {
      out->set_unchanged(true);
    } else {
      ToProto(*result->snapshot, out->mutable_snapshot());
      last_ = result->snapshot;
    }
    for (const auto& p : result->problems) {
      auto* pp = out->add_problems();
      pp->set_path(p.path);
      pp->set_error(p.error);
    }
    return Reply(resp);
  }

  base::Error Stage(const proto::StageRequest& s) {
    if (s.first()) {
      if (stage_) stage_->Abort();
      stage_.reset();
      stage_path_ = s.path();
      if (!endpoint_) {
        stage_problems_.push_back({stage_path_, "endpoint not initialized"});
      } else if (auto w = endpoint_->Stage(ctx_, s.path(), s.digest())) {
        stage_ = std::move(*w);
      } else {
        stage_problems_.push_back({stage_path_, w.error().Message()});
      }
    }
    if (!stage_) return base::Error();  // this file already failed
    if (s.abort()) {
      stage_->Abort();
      stage_.reset();
      return base::Error();
    }
    base::Error e;
    if (!s.data().empty()) e = stage_->Write(s.data());
    if (!e && s.last()) e = stage_->Finish();
    if (e) {
      stage_->Abort();
      stage_problems_.push_back({stage_path_, e.Message()});
    }
    if (e || s.last()) stage_.reset();
    return base::Error();
  }

  class FetchSink : public ContentSink {
   public:
    explicit FetchSink(Server* s) : s_(s) {}
    base::Error Data(size_t index, std::string_view data) override {
      proto::Response resp;
      auto* f = resp.mutable_file();
      f->set_index(static_cast<uint32_t>(index));
      f->set_data(data.data(), data.size());
      return s_->writer_.Write(resp.SerializeAsString());
    }
    base::Error End(size_t index, base::Error failure) override {
      proto::Response resp;
      auto* f = resp.mutable_file();
      f->set_index(static_cast<uint32_t>(index));
      f->set_last(true);
      if (failure) f->set_error(failure.Message());
      return s_->writer_.Write(resp.SerializeAsString());
    }

   private:
    Server* s_;
  };

  base::Error Fetch(const proto::FetchRequest& f) {
    std::vector<std::string> paths(f.paths().begin(), f.paths().end());
    proto::Response end;
    if (!endpoint_) {
      end.mutable_fetch_end()->set_error("endpoint not initialized");
      return Reply(end);
    }
    FetchSink sink(this);
    if (auto e = endpoint_->Supply(ctx_, paths, sink)) return e;
    end.mutable_fetch_end();
    return Reply(end);
  }

  base::Error Transition(const proto::TransitionRequest& t) {
    proto::Response resp;
    auto* out = resp.mutable_transition();
    if (!endpoint_) {
      out->set_error("endpoint not initialized");
      return Reply(resp);
    }
    std::vector<Change> changes;
    changes.reserve(static_cast<size_t>(t.changes_size()));
    for (const auto& c : t.changes()) changes.push_back({c.path(), FromProto(c.old()), FromProto(c.new_())});
    auto result = endpoint_->Transition(ctx_, changes);
    if (!result) {
      out->set_error(result.error().Message());
      return Reply(resp);
    }
    for (size_t i = 0; i < result->applied.size(); ++i)
      if (result->applied[i]) out->add_applied(static_cast<uint32_t>(i));
    // The engine applies the same changes to its copy of our last scan; a
    // scan that finds just that answers as unchanged.
    if (last_) {
      auto next = std::make_shared<Snapshot>(*last_);
      ApplyChanges(*next, changes, result->applied);
      last_ = std::move(next);
    }
    for (auto& p : stage_problems_) result->problems.push_back(std::move(p));
    stage_problems_.clear();
    for (const auto& p : result->problems) {
      auto* pp = out->add_problems();
      pp->set_path(p.path);
      pp->set_error(p.error);
    }
    return Reply(resp);
  }

  std::shared_ptr<Inbox> inbox_;
  FrameWriter writer_;
  Logger logger_;
  base::Context ctx_;
  std::unique_ptr<Endpoint> endpoint_;
  std::shared_ptr<const Snapshot> last_;
  std::unique_ptr<StageWriter> stage_;
  std::string stage_path_;
  std::vector<Problem> stage_problems_;
};

}  // namespace

base::Error ServeAgent(base::Reader& in, base::Writer& out, const Logger& logger) {
  char version[12];
  uint32_t parts[3] = {kVersionMajor, kVersionMinor, kVersionPatch};
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 4; ++b) version[i * 4 + b] = static_cast<char>(parts[i] >> (24 - 8 * b));
  std::string hello(kAgentGreeting);
  hello.append(version, sizeof version);
  if (auto r = out.Write(hello); !r) return base::Wrap(r.error(), "write greeting");
  Server server(in, out, logger);
  return server.Run();
}

}  // namespace syncengine
