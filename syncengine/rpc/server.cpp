#include "syncengine/rpc/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "base/fs.h"
#include "service.grpc.pb.h"
#include "syncengine/rpc/convert.h"
#include "syncengine/version.h"

namespace syncengine::rpc {
namespace {

base::Error Errno(const char* op, int code) { return base::Errorf("{}: {}", op, base::fs::ErrnoText(code)); }

class Listener : public UnixListener {
 public:
  Listener(int fd, int wake, std::string path) : fd_(fd), wake_(wake), path_(std::move(path)) {}
  ~Listener() override {
    Close().Ignore();
    ::close(fd_);
    ::close(wake_);
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error();
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    ::unlink(path_.c_str());
    return base::Error();
  }
  const std::string& Path() const override { return path_; }

  // The next connection's descriptor, or -1 once closed (err unset).
  int Accept(base::Error* err) {
    for (;;) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        *err = Errno("poll", errno);
        return -1;
      }
      if (p[1].revents) return -1;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) return c;
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors for now: the next call may have one.
        ::usleep(10000);
        continue;
      }
      *err = Errno("accept", errno);
      return -1;
    }
  }

 private:
  int fd_, wake_;
  std::string path_;
  std::mutex mu_;  // guards closed_
  bool closed_ = false;
};

grpc::Status ToStatus(const base::Error& e) {
  if (!e) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::UNKNOWN, e.Message());
}

// Every call runs under a context that ends with its deadline or when the
// server stops.
class CallContexts {
 public:
  CallContexts() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  std::pair<base::Context, base::CancelFunc> For(grpc::ServerContext* sc) const {
    auto deadline = sc->deadline();
    if (deadline == std::chrono::system_clock::time_point::max()) return base::WithCancel(ctx_);
    return base::WithTimeout(ctx_, std::chrono::duration_cast<base::Duration>(deadline - std::chrono::system_clock::now()));
  }
  void Stop() { cancel_(); }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
};

class SynchronizationService final : public proto::Synchronization::Service {
 public:
  SynchronizationService(Manager& m, CallContexts& calls) : m_(m), calls_(calls) {}

  grpc::Status Create(grpc::ServerContext* sc, const proto::CreateRequest* req, proto::CreateResponse* resp) override {
    auto [ctx, cancel] = calls_.For(sc);
    auto id = m_.Create(ctx, FromProto(req->specification()));
    cancel();
    if (!id) return ToStatus(id.error());
    resp->set_session(*id);
    return grpc::Status::OK;
  }

  grpc::Status List(grpc::ServerContext* sc, const proto::ListRequest* req, proto::ListResponse* resp) override {
    auto [ctx, cancel] = calls_.For(sc);
    auto l = m_.List(ctx, FromProto(req->selection()), req->previous_state_index());
    cancel();
    if (!l) return ToStatus(l.error());
    resp->set_state_index(l->state_index);
    for (const auto& s : l->sessions) ToProto(s, resp->add_sessions());
    return grpc::Status::OK;
  }

  grpc::Status Flush(grpc::ServerContext* sc, const proto::SelectionRequest* req, proto::SelectionResponse*) override {
    return Run(sc, req, &Manager::Flush);
  }
  grpc::Status Pause(grpc::ServerContext* sc, const proto::SelectionRequest* req, proto::SelectionResponse*) override {
    return Run(sc, req, &Manager::Pause);
  }
  grpc::Status Resume(grpc::ServerContext* sc, const proto::SelectionRequest* req, proto::SelectionResponse*) override {
    return Run(sc, req, &Manager::Resume);
  }
  grpc::Status Terminate(grpc::ServerContext* sc, const proto::SelectionRequest* req,
                         proto::SelectionResponse*) override {
    return Run(sc, req, &Manager::Terminate);
  }

 private:
  using Op = base::Error (Manager::*)(const base::Context&, const Selection&);
  grpc::Status Run(grpc::ServerContext* sc, const proto::SelectionRequest* req, Op op) {
    auto [ctx, cancel] = calls_.For(sc);
    auto e = (m_.*op)(ctx, FromProto(req->selection()));
    cancel();
    return ToStatus(e);
  }

  Manager& m_;
  CallContexts& calls_;
};

class DaemonService final : public proto::Daemon::Service {
 public:
  grpc::Status Version(grpc::ServerContext*, const proto::VersionRequest*, proto::VersionResponse* resp) override {
    resp->set_major(kVersionMajor);
    resp->set_minor(kVersionMinor);
    resp->set_patch(kVersionPatch);
    return grpc::Status::OK;
  }
  grpc::Status Terminate(grpc::ServerContext*, const proto::TerminateRequest*, proto::TerminateResponse*) override {
    std::lock_guard lock(mu_);
    if (shut_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon shutting down");
    if (!requested_) {
      requested_ = true;
      termination_.Close().Ignore();
    }
    return grpc::Status::OK;
  }
  void Shutdown() {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  base::Chan<base::Unit> termination() const { return termination_; }

 private:
  std::mutex mu_;  // guards requested_, shut_
  bool requested_ = false, shut_ = false;
  base::Chan<base::Unit> termination_ = base::MakeChan<base::Unit>();
};

class PromptingService final : public proto::Prompting::Service {
 public:
  grpc::Status Prompt(grpc::ServerContext*, const proto::PromptRequest* req, proto::PromptResponse*) override {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "unable to locate requested prompter");
  }
};

}  // namespace

struct Server::Impl {
  CallContexts calls;
  std::unique_ptr<SynchronizationService> sync;
  DaemonService daemon;
  PromptingService prompting;
  int max_message_size = 0;
  std::mutex mu;  // guards server and ended
  // Built for the first connection: the RPC library's timer threads wake
  // the process several times a second for as long as a server exists,
  // and most agents never open a synchronization session.
  std::unique_ptr<grpc::Server> server;
  bool ended = false;
  std::once_flag stopped;

  // The server, built on first use; null once stopped or when it cannot
  // start (err says which).
  grpc::Server* Get(base::Error* err) {
    std::lock_guard lk(mu);
    if (ended) {
      *err = base::New("RPC server stopped");
      return nullptr;
    }
    if (server) return server.get();
    grpc::ServerBuilder b;
    if (max_message_size > 0) {
      b.SetMaxReceiveMessageSize(max_message_size);
      b.SetMaxSendMessageSize(max_message_size);
    }
    b.RegisterService(&daemon);
    b.RegisterService(&prompting);
    b.RegisterService(sync.get());
    server = b.BuildAndStart();
    if (!server) *err = base::New("unable to start RPC server");
    return server.get();
  }
};

base::Result<std::shared_ptr<UnixListener>> ListenUnix(const std::string& path) {
  struct sockaddr_un addr {};
  if (path.size() >= sizeof addr.sun_path) return base::Errorf("unix socket path {} is too long", base::Quote(path));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno("socket", errno);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return base::fs::NewPathError("bind", path, e);
  }
  // The mode is set before the socket listens, so no one else can connect
  // in between.
  if (::chmod(path.c_str(), 0600) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Wrap(base::fs::NewPathError("chmod", path, e), "unable to set socket permissions");
  }
  if (::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Errno("listen", e);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Errno("eventfd", e);
  }
  return std::shared_ptr<UnixListener>(std::make_shared<Listener>(fd, wake, path));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

base::Result<std::unique_ptr<Server>> Server::New(Manager& manager, ServerOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->sync = std::make_unique<SynchronizationService>(manager, impl->calls);
  impl->max_message_size = opts.max_message_size;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::Error Server::Serve(const std::shared_ptr<UnixListener>& l) {
  auto* listener = static_cast<Listener*>(l.get());
  for (;;) {
    base::Error err;
    int fd = listener->Accept(&err);
    if (fd < 0) return err;
    grpc::Server* server = impl_->Get(&err);
    if (!server) {
      ::close(fd);
      return err;
    }
    grpc::AddInsecureChannelFromFd(server, fd);
  }
}

base::Chan<base::Unit> Server::TerminationRequested() const { return impl_->daemon.termination(); }

void Server::ShutdownDaemon() { impl_->daemon.Shutdown(); }

void Server::Stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->calls.Stop();
    std::unique_ptr<grpc::Server> server;
    {
      std::lock_guard lk(impl_->mu);
      impl_->ended = true;
      server = std::move(impl_->server);
    }
    if (!server) return;
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
  });
}

}  // namespace syncengine::rpc
