/*
 * Drives an agent program at the far end of a byte stream as an ordinary endpoint. ConnectAgent
 * checks the greeting and the version, in that order, and then builds an endpoint whose first
 * request initialises the agent. After that, scans, fetches and transitions each send a request
 * and read its answer, while staged content is sent without waiting for one. Answers are matched
 * to requests by order alone, so a transport or protocol failure is kept, closes the stream and is
 * returned by later calls.
 */
#include "syncengine/remote.h"

#include "syncengine/convert.h"
#include "syncengine/url.h"
#include "syncengine/version.h"
#include "syncengine/wire.h"

namespace syncengine {

const base::Kind kHandshakeError{"handshake"};

// Reads exactly the 13 bytes of the greeting and leaves the version bytes in the stream for
// ClientVersionHandshake, which must come next. An end of the stream, before or within the
// greeting, becomes a handshake error; other read failures are wrapped as they are.
base::Error ClientAgentHandshake(base::Reader& stream) {
  std::string got(kAgentGreeting.size(), '\0');
  if (auto e = base::ReadFull(stream, got.data(), got.size())) {
    if (base::Is(e, base::ErrEOF()) || base::Is(e, base::ErrUnexpectedEOF()))
      return base::WrapKind(e, kHandshakeError, "agent exited before its greeting (is the agent program installed?)");
    return base::Wrap(e, "read agent greeting");
  }
  if (got != kAgentGreeting) return base::New(kHandshakeError, "unexpected agent greeting " + base::Quote(got));
  return base::Error();
}

base::Error ClientVersionHandshake(base::Reader& stream) {
  unsigned char v[12];
  if (auto e = base::ReadFull(stream, reinterpret_cast<char*>(v), sizeof v))
    return base::WrapKind(e, kHandshakeError, "read agent version");
  auto word = [&](int i) {
    // Big-endian words: the bytes 0 0 0 0, 0 0 0 1, 0 0 0 0 read as 0.1.0. Each byte is widened to
    // uint32_t first, because shifting a promoted int by 24 would overflow for bytes from 128 up.
    return (uint32_t(v[i]) << 24) | (uint32_t(v[i + 1]) << 16) | (uint32_t(v[i + 2]) << 8) | uint32_t(v[i + 3]);
  };
  uint32_t major = word(0), minor = word(4), patch = word(8);
  if (major != kVersionMajor || minor != kVersionMinor || patch != kVersionPatch)
    return base::New(kHandshakeError, fmt::format("agent version {}.{}.{} does not match engine version {}", major,
                                                  minor, patch, VersionText()));
  return base::Error();
}

namespace {

base::Error Protocol(std::string_view what) { return base::Errorf("endpoint protocol: {}", what); }

base::Error RemoteError(const std::string& text) { return base::New("remote: " + text); }

// The agent's scan holds what a local scan would: paths inside the root, in
// clean form, and only portable links (relative, resolving inside the root)
// below a root that is no link.
// Anything else would make this side write outside the root or link out of
// it, so it ends the endpoint.
base::Error CheckPortable(const Snapshot& snapshot) {
  auto outside = [](const std::string& p) { return p == ".." || p.rfind("../", 0) == 0 || p.rfind('/', 0) == 0; };
  for (const auto& [path, e] : snapshot) {
    if (path.empty()) {  // the root: a folder or a file, never a link (a scan follows it)
      if (e.kind == EntryKind::Symlink) return Protocol("scan root is a link");
      continue;
    }
    if (path.find('\0') != std::string::npos || outside(path) || CleanPath(path) != path)
      return Protocol("scan entry outside the root: " + base::Quote(path));
    // A relative target is resolved from the folder that holds the link: "../x" from "d/l" is
    // tested as "d/../x" and stays inside, while from "l" at the top it is tested as "../x" and
    // refused.
    if (e.kind == EntryKind::Symlink &&
        (e.target.empty() || e.target[0] == '/' || e.target.find('\0') != std::string::npos ||
         outside(CleanPath(ParentPath(path).empty() ? e.target : ParentPath(path) + "/" + e.target))))
      return Protocol("scan entry " + base::Quote(path) + " links outside the root");
  }
  return base::Error();
}

class RemoteEndpoint;

// Cuts one staged file into stage requests that go out through the endpoint. No answer is read, so
// an error from Write or Finish tells of the sending only; whether the content was accepted shows
// in the next Transition. The endpoint is held by a plain pointer and must outlive the writer.
class RemoteStageWriter : public StageWriter {
 public:
  RemoteStageWriter(RemoteEndpoint* ep, std::string path, std::string digest)
      : ep_(ep), path_(std::move(path)), digest_(std::move(digest)) {}
  ~RemoteStageWriter() override { Abort(); }
  base::Error Write(std::string_view data) override;
  base::Error Finish() override;
  void Abort() override;

 private:
  base::Error Send(bool last, bool abort);
  RemoteEndpoint* ep_;
  std::string path_, digest_;
  std::string pending_;
  bool first_ = true, done_ = false;
};

class RemoteEndpoint : public Endpoint {
 public:
  RemoteEndpoint(base::net::StreamPtr stream, const Logger& logger)
      : stream_(std::move(stream)), logger_(logger), reader_(*stream_), writer_(*stream_) {}

  ~RemoteEndpoint() override {
    if (unregister_) unregister_();
    // The agent ends when its input does.
    stream_->CloseWrite().Ignore();
    stream_->Close().Ignore();
  }

  void BindContext(const base::Context& ctx) {
    // The callback holds its own reference to the stream and not to this endpoint, so it stays
    // valid even if it runs while the endpoint is being destroyed.
    auto s = stream_;
    unregister_ = base::AfterFunc(ctx, [s] { s->Close().Ignore(); });
  }

  // flush is false for staged content, which may wait in writer_; a request whose answer is
  // awaited must flush, or both ends would wait on each other. The same writer keeps staged frames
  // ahead of the transition that uses them.
  base::Error Send(const proto::Request& req, bool flush) {
    if (broken_) return broken_;
    std::string bytes;
    req.SerializeToString(&bytes);
    if (auto e = writer_.Write(bytes)) return Break(e);
    if (flush)
      if (auto e = writer_.Flush()) return Break(e);
    return base::Error();
  }

  base::Result<proto::Response> Receive() {
    if (broken_) return broken_;
    auto frame = reader_.Read();
    if (!frame) return Break(base::Is(frame.error(), base::ErrEOF()) ? base::New("agent closed the connection")
                                                                     : frame.error());
    proto::Response resp;
    if (!resp.ParseFromString(*frame)) return Break(Protocol("undecodable response"));
    return resp;
  }

  base::Error Initialize(const std::string& root, const std::string& session, uint32_t version,
                         const Configuration& cfg, bool alpha) {
    proto::Request req;
    auto* init = req.mutable_initialize();
    init->set_root(root);
    init->set_session(session);
    init->set_version(version);
    ToProto(cfg, init->mutable_configuration());
    init->set_alpha(alpha);
    if (auto e = Send(req, true)) return e;
    auto resp = Receive();
    if (!resp) return resp.error();
    if (!resp->has_initialize()) return Break(Protocol("expected an initialize response"));
    // An error told by the agent in a proper answer leaves the stream in step, so it is returned
    // without Break.
    if (!resp->initialize().error().empty()) return RemoteError(resp->initialize().error());
    return base::Error();
  }

  base::Result<ScanOutcome> Scan(const base::Context& ctx) override {
    proto::Request req;
    req.mutable_scan()->set_have_previous(last_ != nullptr);
    if (auto e = Send(req, true)) return e;
    auto resp = Receive();
    if (!resp) return resp.error();
    if (!resp->has_scan()) return Break(Protocol("expected a scan response"));
    const auto& scan = resp->scan();
    if (!scan.error().empty()) return RemoteError(scan.error());
    ScanOutcome out;
    if (scan.unchanged() && last_) {
      out.snapshot = last_;
    } else {
      auto snapshot = std::make_shared<const Snapshot>(FromProto(scan.snapshot()));
      if (auto e = CheckPortable(*snapshot)) return Break(e);
      out.snapshot = snapshot;
      last_ = out.snapshot;
    }
    for (const auto& p : scan.problems()) out.problems.push_back({p.path(), p.error()});
    return out;
  }

  base::Error Supply(const base::Context& ctx, const std::vector<std::string>& paths, ContentSink& sink) override {
    proto::Request req;
    for (const auto& p : paths) req.mutable_fetch()->add_paths(p);
    if (auto e = Send(req, true)) return e;
    // Every response of the fetch is read even when the sink refuses, so
    // the stream stays in step.
    base::Error sink_error;
    for (;;) {
      auto resp = Receive();
      if (!resp) return resp.error();
      if (resp->has_fetch_end()) {
        if (!resp->fetch_end().error().empty()) return RemoteError(resp->fetch_end().error());
        return sink_error;
      }
      if (!resp->has_file()) return Break(Protocol("expected file data"));
      const auto& f = resp->file();
      if (f.index() >= paths.size()) return Break(Protocol("file index out of range"));
      if (sink_error) continue;
      if (!f.data().empty()) sink_error = sink.Data(f.index(), f.data());
      // A frame may bring both data and the end of its file. A failure of one file is passed to
      // End and the fetch goes on with the next.
      if (!sink_error && f.last())
        sink_error = sink.End(f.index(), f.error().empty() ? base::Error() : RemoteError(f.error()));
    }
  }

  base::Result<std::unique_ptr<StageWriter>> Stage(const base::Context& ctx, const std::string& path,
                                                   const std::string& digest) override {
    if (broken_) return broken_;
    return std::unique_ptr<StageWriter>(std::make_unique<RemoteStageWriter>(this, path, digest));
  }

  base::Result<TransitionResult> Transition(const base::Context& ctx, const std::vector<Change>& changes) override {
    proto::Request req;
    auto* t = req.mutable_transition();
    t->mutable_changes()->Reserve(static_cast<int>(changes.size()));
    for (const auto& c : changes) {
      auto* pc = t->add_changes();
      pc->set_path(c.path);
      // The change carries the path once; its entries go without it.
      ToProto("", c.old_entry, pc->mutable_old());
      ToProto("", c.new_entry, pc->mutable_new_());
    }
    if (auto e = Send(req, true)) return e;
    auto resp = Receive();
    if (!resp) return resp.error();
    if (!resp->has_transition()) return Break(Protocol("expected a transition response"));
    const auto& tr = resp->transition();
    if (!tr.error().empty()) return RemoteError(tr.error());
    TransitionResult out;
    out.applied.assign(changes.size(), false);
    // Indexes become flags: for three changes, an answer of 0 and 2 gives true, false, true.
    for (uint32_t i : tr.applied()) {
      if (i >= changes.size()) return Break(Protocol("applied index out of range"));
      out.applied[i] = true;
    }
    for (const auto& p : tr.problems()) out.problems.push_back({p.path(), p.error()});
    // The agent moves its copy of the last scan on in the same way.
    if (last_) {
      // Changes are made on a copy, because the snapshot last_ points to was also handed to
      // callers of Scan.
      auto next = std::make_shared<Snapshot>(*last_);
      ApplyChanges(*next, changes, out.applied);
      last_ = std::move(next);
    }
    return out;
  }

 private:
  base::Error Break(base::Error e) {
    if (!broken_) broken_ = e;
    stream_->Close().Ignore();
    return broken_;
  }

  // Must stay above reader_ and writer_, which are built from *stream_: members are initialised in
  // the order they are declared.
  base::net::StreamPtr stream_;
  Logger logger_;
  FrameReader reader_;
  FrameWriter writer_;
  base::Error broken_;
  std::shared_ptr<const Snapshot> last_;
  std::function<bool()> unregister_;
};

base::Error RemoteStageWriter::Send(bool last, bool abort) {
  proto::Request req;
  auto* s = req.mutable_stage();
  // path and digest go in the first frame alone: writes A and B, then Finish, give one frame with
  // path, digest and A, and a last one with B.
  if (first_) {
    s->set_path(path_);
    s->set_digest(digest_);
    s->set_first(true);
  }
  s->set_data(std::move(pending_));
  pending_.clear();
  s->set_last(last);
  s->set_abort(abort);
  first_ = false;
  return ep_->Send(req, false);
}

base::Error RemoteStageWriter::Write(std::string_view data) {
  if (done_) return base::New("stage writer closed");
  // One chunk is held back, so that a small file goes as one frame.
  if (!pending_.empty())
    if (auto e = Send(false, false)) return e;
  pending_.assign(data.data(), data.size());
  return base::Error();
}

base::Error RemoteStageWriter::Finish() {
  if (done_) return base::New("stage writer closed");
  // Set before sending, so the destructor's Abort does nothing even when the send fails. Without
  // any Write, one empty frame is still sent, first and last at once, so an empty file is
  // announced too.
  done_ = true;
  return Send(true, false);
}

void RemoteStageWriter::Abort() {
  if (done_) return;
  done_ = true;
  // If no frame has gone out, the agent has not heard of this file and there is nothing to call
  // off.
  if (!first_) Send(true, true).Ignore();
}

}  // namespace

base::Result<std::unique_ptr<Endpoint>> NewRemoteEndpoint(const base::Context& ctx, base::net::StreamPtr stream,
                                                          const Logger& logger, const std::string& root,
                                                          const std::string& session, uint32_t version,
                                                          const Configuration& configuration, bool alpha) {
  auto ep = std::make_unique<RemoteEndpoint>(std::move(stream), logger);
  // Bound before Initialize, so the end of ctx also wakes the wait for its answer.
  ep->BindContext(ctx);
  if (auto e = ep->Initialize(root, session, version, configuration, alpha))
    return base::Wrap(e, "initialize remote endpoint");
  return std::unique_ptr<Endpoint>(std::move(ep));
}

base::Result<std::unique_ptr<Endpoint>> ConnectAgent(const base::Context& ctx, base::net::StreamPtr stream,
                                                     const Logger& logger, const std::string& root,
                                                     const std::string& session, uint32_t version,
                                                     const Configuration& configuration, bool alpha) {
  // An agent that never answers (a login stuck on the far side) must not
  // hold the session for ever: the stream is closed when the time is up or
  // the context ends, which wakes the reads below.
  // Named, not a structured binding: the lambda below refers to cancel,
  // which clang 14 does not allow for a binding.
  auto timed = base::WithTimeout(ctx, kAgentStartTimeLimit);
  const base::Context& hctx = timed.first;
  const base::CancelFunc& cancel = timed.second;
  auto unregister = base::AfterFunc(hctx, [stream] { stream->Close().Ignore(); });
  auto fail = [&](base::Error e) -> base::Error {
    // A false from unregister means the callback has run. It must be asked before cancel, which
    // ends hctx and would otherwise set the callback off itself. If ctx has no error, it was the
    // time limit that closed the stream, and that is reported in place of the read error it
    // caused.
    bool fired = !unregister();
    cancel();
    stream->Close().Ignore();
    if (fired && !ctx.Err())
      return base::WrapKind(e, kHandshakeError, fmt::format("agent did not answer within {}s", kAgentStartTimeLimit.count()));
    return e;
  };
  if (auto e = ClientAgentHandshake(*stream)) return fail(e);
  if (auto e = ClientVersionHandshake(*stream)) return fail(e);
  // Given ctx, not hctx: hctx is cancelled below, which would close the stream of a working
  // endpoint.
  auto ep = NewRemoteEndpoint(ctx, stream, logger, root, session, version, configuration, alpha);
  if (!ep) return fail(ep.error());
  bool fired = !unregister();
  cancel();
  // The time may run out just after the last answer; the stream is then closed, so the endpoint is
  // given up though it was initialised.
  if (fired) return fail(ctx.Err() ? ctx.Err() : base::New("agent start timed out"));
  return ep;
}

}  // namespace syncengine
