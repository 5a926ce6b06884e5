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
#include <grpcpp/support/server_interceptor.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/task.h"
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

// The daemon's termination request, kept across the RPC servers that
// serve it one after another.
struct Termination {
  std::mutex mu;  // guards requested, shut
  bool requested = false, shut = false;
  base::Chan<base::Unit> requested_chan = base::MakeChan<base::Unit>();
};

class DaemonService final : public proto::Daemon::Service {
 public:
  explicit DaemonService(std::shared_ptr<Termination> t) : t_(std::move(t)) {}
  grpc::Status Version(grpc::ServerContext*, const proto::VersionRequest*, proto::VersionResponse* resp) override {
    resp->set_major(kVersionMajor);
    resp->set_minor(kVersionMinor);
    resp->set_patch(kVersionPatch);
    return grpc::Status::OK;
  }
  grpc::Status Terminate(grpc::ServerContext*, const proto::TerminateRequest*, proto::TerminateResponse*) override {
    std::lock_guard lock(t_->mu);
    if (t_->shut) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon shutting down");
    if (!t_->requested) {
      t_->requested = true;
      t_->requested_chan.Close().Ignore();
    }
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<Termination> t_;
};

class PromptingService final : public proto::Prompting::Service {
 public:
  grpc::Status Prompt(grpc::ServerContext*, const proto::PromptRequest* req, proto::PromptResponse*) override {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "unable to locate requested prompter");
  }
};

// Calls under way, told by an interceptor that lives as long as its call.
struct Activity {
  std::mutex mu;  // guards active, seen
  int active = 0;
  uint64_t seen = 0;  // counts call starts and connections
  // Tells the idle watch to look again (a call ended, a connection came).
  base::Chan<base::Unit> poke = base::MakeChan<base::Unit>(1);

  void Saw() {
    std::lock_guard lk(mu);
    ++seen;
    (void)poke.TrySend(base::Unit{});
  }
};

class CallCounter final : public grpc::experimental::Interceptor {
 public:
  explicit CallCounter(std::shared_ptr<Activity> a) : a_(std::move(a)) {
    std::lock_guard lk(a_->mu);
    ++a_->active;
    ++a_->seen;
  }
  ~CallCounter() override {
    std::lock_guard lk(a_->mu);
    if (--a_->active == 0) (void)a_->poke.TrySend(base::Unit{});
  }
  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override { m->Proceed(); }

 private:
  std::shared_ptr<Activity> a_;
};

class CallCounterFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallCounterFactory(std::shared_ptr<Activity> a) : a_(std::move(a)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new CallCounter(a_);
  }

 private:
  std::shared_ptr<Activity> a_;
};

// One RPC server with its services; the server goes first.
struct Built {
  Built(Manager& m, CallContexts& calls, std::shared_ptr<Termination> t) : sync(m, calls), daemon(std::move(t)) {}
  SynchronizationService sync;
  DaemonService daemon;
  PromptingService prompting;
  std::unique_ptr<grpc::Server> server;
};

void Shut(std::unique_ptr<Built> b) {
  if (!b) return;
  b->server->Shutdown(std::chrono::system_clock::now());
  b->server->Wait();
}

}  // namespace

// The RPC server is built for a connection and shut down once it has
// served no call for a while: the RPC library's timer threads wake the
// process several times a second for as long as any server exists, and a
// daemon is idle nearly all the time. Callers open a connection for each
// operation, so none is left holding a connection to a server that went.
struct Server::Impl {
  Manager* manager = nullptr;
  CallContexts calls;
  std::shared_ptr<Termination> termination = std::make_shared<Termination>();
  std::shared_ptr<Activity> activity = std::make_shared<Activity>();
  int max_message_size = 0;
  base::Duration idle_limit{0};
  std::mutex mu;  // guards built and ended
  std::unique_ptr<Built> built;
  bool ended = false;
  base::Chan<base::Unit> stop = base::MakeChan<base::Unit>();
  base::Task idle_watch;
  std::once_flag stopped;

  // Hands fd to the server, built when there is none; false (fd closed)
  // once stopped or when it cannot start (err says which).
  bool Add(int fd, base::Error* err) {
    std::lock_guard lk(mu);
    if (ended) {
      ::close(fd);
      *err = base::New("RPC server stopped");
      return false;
    }
    if (!built) {
      auto b = std::make_unique<Built>(*manager, calls, termination);
      grpc::ServerBuilder sb;
      if (max_message_size > 0) {
        sb.SetMaxReceiveMessageSize(max_message_size);
        sb.SetMaxSendMessageSize(max_message_size);
      }
      sb.RegisterService(&b->daemon);
      sb.RegisterService(&b->prompting);
      sb.RegisterService(&b->sync);
      std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
      counters.push_back(std::make_unique<CallCounterFactory>(activity));
      sb.experimental().SetInterceptorCreators(std::move(counters));
      b->server = sb.BuildAndStart();
      if (!b->server) {
        ::close(fd);
        *err = base::New("unable to start RPC server");
        return false;
      }
      built = std::move(b);
    }
    // Under the lock: the idle watch cannot take this server meanwhile.
    grpc::AddInsecureChannelFromFd(built->server.get(), fd);
    activity->Saw();
    return true;
  }

  // Shuts the server down each time it has had no call under way and no
  // new connection for idle_limit.
  void WatchIdle() {
    for (;;) {
      bool stopping = false;
      base::Select(base::OnRecv(activity->poke), base::OnRecv(stop, [&](auto) { stopping = true; }));
      if (stopping) return;
      for (;;) {
        uint64_t seen;
        {
          std::lock_guard lk(activity->mu);
          if (activity->active > 0) break;  // its end pokes again
          seen = activity->seen;
        }
        auto timer = base::RealClock().NewTimer(idle_limit);
        bool more = false;
        base::Select(base::OnRecv(timer->C()), base::OnRecv(activity->poke, [&](auto) { more = true; }),
                     base::OnRecv(stop, [&](auto) { stopping = true; }));
        timer->Stop();
        if (stopping) return;
        if (more) continue;
        std::unique_ptr<Built> idle;
        {
          std::lock_guard lk(mu);
          std::lock_guard alk(activity->mu);
          if (activity->active == 0 && activity->seen == seen) idle = std::move(built);
        }
        Shut(std::move(idle));
        break;
      }
    }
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
  impl->manager = &manager;
  impl->max_message_size = opts.max_message_size;
  impl->idle_limit = opts.idle_limit;
  Impl* i = impl.get();
  impl->idle_watch = base::Go([i] { i->WatchIdle(); }, "rpc idle watch");
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::Error Server::Serve(const std::shared_ptr<UnixListener>& l) {
  auto* listener = static_cast<Listener*>(l.get());
  for (;;) {
    base::Error err;
    int fd = listener->Accept(&err);
    if (fd < 0) return err;
    if (!impl_->Add(fd, &err)) return err;
  }
}

base::Chan<base::Unit> Server::TerminationRequested() const { return impl_->termination->requested_chan; }

void Server::ShutdownDaemon() {
  std::lock_guard lock(impl_->termination->mu);
  impl_->termination->shut = true;
}

void Server::Stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->calls.Stop();
    std::unique_ptr<Built> last;
    {
      std::lock_guard lk(impl_->mu);
      impl_->ended = true;
      last = std::move(impl_->built);
    }
    // A server the watch took is down once the watch has ended.
    impl_->stop.Close().Ignore();
    impl_->idle_watch.Wait();
    Shut(std::move(last));
  });
}

}  // namespace syncengine::rpc
