/*
 * Reaches the daemon over a unix socket and turns each operation into one blocking gRPC call. Dial
 * opens the socket, hands it to a channel and sends a version request; the connection is returned
 * once that is answered. Each method then fills a request, ties a local Call to the caller's
 * context for the length of the RPC, and maps the final status to a base::Error.
 */
#include "syncengine/rpc/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include "base/fs.h"
#include "service.grpc.pb.h"
#include "syncengine/rpc/convert.h"

namespace syncengine::rpc {

std::string StatusError::Text() const { return message; }

namespace {

// A failure keeps its numeric code in a StatusError, which lets Dial pick out DEADLINE_EXCEEDED
// later; OK becomes the empty error, which tests false.
base::Error FromStatus(const grpc::Status& s) {
  if (s.ok()) return base::Error();
  return base::Error(std::make_shared<StatusError>(static_cast<int>(s.error_code()), s.error_message()));
}

// A call bounded by ctx: its deadline, and its end cancels the call. The
// cancel may be running on the ending task when the call returns, so the
// context is only freed once that cancel is out of it.
class Call {
 public:
  explicit Call(const base::Context& ctx) : cancel_(std::make_shared<Cancel>()) {
    cancel_->cc = &cc_;
    // gRPC takes a point in time, not a span: with 500ms left, the deadline is now + 500ms.
    // Without one in ctx, none is set and the call can wait until ctx is cancelled.
    if (auto d = ctx.Remaining())
      cc_.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(*d));
    // The callback shares ownership of Cancel, so if it runs after this Call is gone it still
    // finds a live mutex and a null cc, and does nothing.
    unregister_ = base::AfterFunc(ctx, [c = cancel_] {
      std::lock_guard lock(c->mu);
      if (c->cc) c->cc->TryCancel();
    });
  }
  ~Call() {
    // True means the callback was withdrawn. Otherwise it may be running or about to: taking the
    // lock waits out a TryCancel in progress, and clearing cc keeps a later one off the context,
    // which is destroyed after this body.
    if (unregister_ && unregister_()) return;
    std::lock_guard lock(cancel_->mu);
    cancel_->cc = nullptr;
  }
  grpc::ClientContext* get() { return &cc_; }

 private:
  struct Cancel {
    std::mutex mu;  // guards cc against the call's end
    grpc::ClientContext* cc = nullptr;
  };
  grpc::ClientContext cc_;
  std::shared_ptr<Cancel> cancel_;
  std::function<bool()> unregister_;
};

class GRPCConnection : public Connection {
 public:
  // Members are initialised in declaration order, so ch_ must stay declared after both stubs:
  // moving ch any earlier would hand them an empty pointer.
  explicit GRPCConnection(std::shared_ptr<grpc::Channel> ch)
      : sync_(proto::Synchronization::NewStub(ch)), daemon_(proto::Daemon::NewStub(ch)), ch_(std::move(ch)) {}

  base::Result<std::string> Create(const base::Context& ctx, const CreationSpecification& spec,
                                   const std::string& prompter) override {
    proto::CreateRequest req;
    req.set_prompter(prompter);
    ToProto(spec, req.mutable_specification());
    proto::CreateResponse resp;
    Call call(ctx);
    if (auto e = FromStatus(sync_->Create(call.get(), req, &resp))) return e;
    return resp.session();
  }

  base::Result<Listing> List(const base::Context& ctx, const Selection& selection,
                             uint64_t previous_state_index) override {
    proto::ListRequest req;
    ToProto(selection, req.mutable_selection());
    req.set_previous_state_index(previous_state_index);
    proto::ListResponse resp;
    Call call(ctx);
    if (auto e = FromStatus(sync_->List(call.get(), req, &resp))) return e;
    Listing out;
    out.state_index = resp.state_index();
    for (const auto& s : resp.sessions()) out.sessions.push_back(FromProto(s));
    return out;
  }

  base::Error Flush(const base::Context& ctx, const Selection& s, const std::string& prompter) override {
    return Run(ctx, s, prompter, &proto::Synchronization::Stub::Flush);
  }
  base::Error Pause(const base::Context& ctx, const Selection& s, const std::string& prompter) override {
    return Run(ctx, s, prompter, &proto::Synchronization::Stub::Pause);
  }
  base::Error Resume(const base::Context& ctx, const Selection& s, const std::string& prompter) override {
    return Run(ctx, s, prompter, &proto::Synchronization::Stub::Resume);
  }
  base::Error Terminate(const base::Context& ctx, const Selection& s, const std::string& prompter) override {
    return Run(ctx, s, prompter, &proto::Synchronization::Stub::Terminate);
  }

  base::Result<std::string> Version(const base::Context& ctx) override {
    proto::VersionResponse resp;
    Call call(ctx);
    if (auto e = FromStatus(daemon_->Version(call.get(), proto::VersionRequest(), &resp))) return e;
    return fmt::format("{}.{}.{}", resp.major(), resp.minor(), resp.patch());
  }

 private:
  using Op = grpc::Status (proto::Synchronization::Stub::*)(grpc::ClientContext*, const proto::SelectionRequest&,
                                                           proto::SelectionResponse*);
  // Shared body of the four selection operations, which differ only in the stub method that op
  // points to. A new operation can use it if its RPC takes a SelectionRequest and answers with a
  // SelectionResponse.
  base::Error Run(const base::Context& ctx, const Selection& s, const std::string& prompter, Op op) {
    proto::SelectionRequest req;
    req.set_prompter(prompter);
    ToProto(s, req.mutable_selection());
    proto::SelectionResponse resp;
    Call call(ctx);
    return FromStatus(((*sync_).*op)(call.get(), req, &resp));
  }

  std::unique_ptr<proto::Synchronization::Stub> sync_;
  std::unique_ptr<proto::Daemon::Stub> daemon_;
  std::shared_ptr<grpc::Channel> ch_;
};

// A connected unix socket, without blocking longer than the context allows.
base::Result<int> ConnectUnix(const base::Context& ctx, const std::string& path) {
  struct sockaddr_un addr {};
  // sun_path holds 108 bytes on Linux and the zeroed struct supplies the terminator, so the
  // longest path accepted is 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return base::Errorf("unix socket path {} is too long", base::Quote(path));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking, so a full backlog on the daemon's side makes connect fail at once instead of
  // waiting past ctx.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Errorf("socket: {}", base::fs::ErrnoText(errno));
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("connect: {}", base::fs::ErrnoText(e));
  }
  // ctx may have ended during the connect. The descriptor has no other owner yet, so it is closed
  // here; on success it passes to the caller.
  if (auto e = ctx.Err()) {
    ::close(fd);
    return e;
  }
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Dial(const base::Context& ctx, const std::string& path, DialOptions opts) {
  if (auto e = ctx.Err()) return e;
  auto where = "dial daemon at " + path;
  auto fd = ConnectUnix(ctx, path);
  if (!fd) return base::Wrap(fd.error(), where);
  grpc::ChannelArguments args;
  if (opts.max_message_size > 0) {
    args.SetMaxReceiveMessageSize(opts.max_message_size);
    args.SetMaxSendMessageSize(opts.max_message_size);
  }
  // The channel takes over the descriptor, so no path below closes it. "daemon" is only a target
  // name; the traffic goes over the given socket.
  auto ch = grpc::CreateCustomInsecureChannelFromFd("daemon", *fd, args);
  // A channel made from a connected socket has no connectivity state to
  // watch: the daemon's answer to a version request shows it is ready.
  auto conn = std::make_unique<GRPCConnection>(std::move(ch));
  // rctx ends at ready_timeout or with ctx, whichever comes first, and bounds only this probe, not
  // later calls on the connection.
  auto [rctx, cancel] = base::WithTimeout(ctx, opts.ready_timeout);
  auto v = conn->Version(rctx);
  cancel();
  if (!v) {
    // The caller's own context is checked first, because its end also fails the probe and must be
    // reported as such. With ctx still live, DEADLINE_EXCEEDED is read as ready_timeout running
    // out.
    if (auto e = ctx.Err()) return base::Wrap(e, where);
    if (auto* s = base::As<StatusError>(v.error()); s && s->code == static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED))
      return base::Errorf("{}: connection not ready within {}ms", where, opts.ready_timeout.count());
    return base::Wrap(v.error(), where);
  }
  return std::unique_ptr<Connection>(std::move(conn));
}

// Stops at the first bad state, and an empty listing passes. Version 0 is refused because that is
// what an unset numeric field reads as.
base::Error ValidateListing(const std::vector<SessionState>& sessions) {
  for (const auto& s : sessions) {
    if (s.identifier.empty()) return base::New("invalid session state: empty session identifier");
    if (s.version == 0) return base::New("invalid session state: unknown session version");
    if (s.alpha.path.empty()) return base::New("invalid session state: alpha URL without path");
    if (s.beta.path.empty()) return base::New("invalid session state: beta URL without path");
  }
  return base::Error();
}

}  // namespace syncengine::rpc
