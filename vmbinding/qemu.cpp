// The QEMU back end: one qemu-system-x86_64 process per start, driven over
// QMP on a socket pair. The machine boots paused, QMP's "cont" lets it run,
// the ACPI power button is "system_powerdown" and the hard stop is "quit"
// (SIGKILL when QEMU no longer answers). KVM is used when a probe guest
// runs on it at hardware speed, the translator (TCG) on one thread otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <optional>
#include <condition_variable>
#include <thread>
#include <mutex>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/cleanup.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/exec.h"
#include "base/json/codec.h"
#include "base/json/value.h"
#include "base/liblog.h"
#include "base/net/neterror.h"
#include "base/net/socket.h"
#include "base/task.h"
#include "vmbinding/backend.h"
#include "vmbinding/framework.h"
#include "vmbinding/kvm.h"

extern char** environ;

namespace vz::fw {

namespace {

constexpr const char* kQEMU = "qemu-system-x86_64";
constexpr auto kQuitGrace = std::chrono::seconds(10);
// A monitor command of a running QEMU is answered at once; one that is not
// answered in this time has a wedged QEMU behind it.
constexpr base::Duration kCommandLimit = std::chrono::seconds(10);
// The first commands wait for QEMU to have set the machine up.
constexpr base::Duration kStartLimit = std::chrono::seconds(90);

// QEMU option values double their commas.
std::string Opt(const std::string& v) {
  std::string out;
  for (char c : v) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

bool KVMUsable() {
  const KVMVerdict& v = ProbeKVM();
  static std::once_flag told;
  if (!v.usable) {
    std::call_once(told, [&] { base::LibraryLog(base::LogLevel::Info, "Running guests without KVM", {{"reason", v.reason}}); });
  }
  return v.usable;
}

// Children are made from one thread that lives as long as the process:
// the kernel kills a child when the thread that forked it ends, so a test
// or agent that dies takes its QEMU with it instead of leaving it running.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner;
    return *s;
  }
  base::Result<pid_t> Run(const std::string& path, const std::vector<char*>& argv,
                          const std::vector<std::pair<int, int>>& moves) {
    std::unique_lock<std::mutex> lk(mu_);
    idle_.wait(lk, [&] { return !job_; });
    Job job{path.c_str(), &argv, &moves};
    job_ = &job;
    wake_.notify_all();
    idle_.wait(lk, [&] { return job.finished; });
    if (job.error) return base::Make<base::net::SyscallError>("fork", job.error);
    return job.pid;
  }

 private:
  struct Job {
    const char* path;
    const std::vector<char*>* argv;
    const std::vector<std::pair<int, int>>* moves;
    pid_t pid = -1;
    int error = 0;
    bool finished = false;
  };

  Spawner() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return job_ && !job_->finished; });
      Job* j = job_;
      pid_t parent = ::getpid();
      // vfork: the child borrows this process's memory until its exec, so
      // the start costs no copy of a large process's page tables (tens of
      // milliseconds on a loaded machine, in which a switch away could come
      // between the decision to start and the machine's process).
      pid_t pid = ::vfork();
      if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        for (const auto& [from, to] : *j->moves) ::dup2(from, to);
        ::execve(j->path, j->argv->data(), environ);
        ::_exit(127);
      }
      j->pid = pid;
      j->error = pid < 0 ? errno : 0;
      j->finished = true;
      job_ = nullptr;
      idle_.notify_all();
    }
  }

  std::mutex mu_;  // guards job_ and the job it points at
  std::condition_variable wake_, idle_;
  Job* job_ = nullptr;
};

base::Result<pid_t> SpawnTied(const std::string& path, const std::vector<char*>& argv,
                              const std::vector<std::pair<int, int>>& moves) {
  return Spawner::Get().Run(path, argv, moves);
}

class QEMUInstance : public Instance, public std::enable_shared_from_this<QEMUInstance> {
 public:
  QEMUInstance(std::string binary, MachinePlan plan, Events events)
      : binary_(std::move(binary)), plan_(std::move(plan)), events_(std::move(events)) {}

  ~QEMUInstance() override {
    if (pid_ > 0 && !exited_.Closed()) ::kill(pid_, SIGKILL);
  }

  void Start(std::function<void(base::Error)> done) override {
    if (auto err = Spawn()) return done(err);
    auto self = shared_from_this();
    base::Go([self] { self->ReadQMP(); }, "qemu-qmp");
    base::Go([self] { self->WaitExit(); }, "qemu-wait");
    base::Go(
        [self, done = std::move(done)] {
          // QEMU answers its monitor once it has loaded the machine, which
          // takes a while on a loaded host.
          base::Error err = self->Command("qmp_capabilities", kStartLimit);
          if (!err) err = self->Command("cont", kStartLimit, "RESUME");
          if (err) {
            ::kill(self->pid_, SIGKILL);
            (void)self->exited_.Recv();
            err = base::WrapWithText(err, fmt::format("qemu: {}{}", err.Message(), self->StderrTail()));
          }
          done(err);
        },
        "qemu-start");
  }

  base::Error RequestStop() override { return Command("system_powerdown"); }

  void Stop(std::function<void(base::Error)> done) override {
    auto self = shared_from_this();
    base::Go(
        [self, done = std::move(done)] {
          if (!self->exited_.Closed()) {
            // "quit" ends QEMU at once; a QEMU that does not answer is killed.
            auto qmp = base::Go([self] { self->Command("quit").Ignore(); });
            int fired = base::Select(base::OnRecv(self->exited_), base::OnRecv(base::RealClock().After(kQuitGrace)));
            if (fired == 1) ::kill(self->pid_, SIGKILL);
            (void)self->exited_.Recv();
          }
          done(base::Error());
        },
        "qemu-stop");
  }

  void Pause(std::function<void(base::Error)> done) override {
    Async("stop", "STOP", std::move(done));
  }
  void Resume(std::function<void(base::Error)> done) override {
    Async("cont", "RESUME", std::move(done));
  }

 private:
  void Async(std::string cmd, std::string event, std::function<void(base::Error)> done) {
    auto self = shared_from_this();
    base::Go([self, cmd = std::move(cmd), event = std::move(event), done = std::move(done)] { done(self->Command(cmd, kCommandLimit, event)); },
             "qemu-command");
  }

  std::vector<std::string> Args(const std::vector<int>& net_fds) const {
    // Named threads ("CPU 0/KVM", "ALL CPUs/TCG") tell in /proc how the
    // processors run.
    std::vector<std::string> a = {binary_, "-nodefaults", "-no-user-config", "-display", "none",
                                  "-no-reboot", "-S", "-name", "quorvane,debug-threads=on"};
    if (KVMUsable()) {
      a.insert(a.end(), {"-machine", "q35", "-accel", "kvm", "-cpu", "host"});
    } else {
      // One translator thread for all processors. With a thread per
      // processor, QEMU 7.2 now and then dereferences a null memory region
      // (SIGSEGV in memory_region_dispatch_write) when the guest remaps its
      // PCI space early in the boot. On one thread that cannot race. The
      // price is paid by parallel work in the guest: its processors take
      // turns on one host core, so a second or fourth processor gains only
      // where the guest's work waits (a busy four-process build step, ten
      // container starts at once), and each adds its own timer ticks and
      // boot time. Hence few processors under emulation
      // (agent::vm::vmCPUCount, chosen by those measurements).
      a.insert(a.end(), {"-machine", "q35", "-accel", "tcg,thread=single", "-cpu", "max"});
    }
    a.insert(a.end(), {"-smp", std::to_string(plan_.cpus), "-m", fmt::format("{}M", plan_.memory_bytes >> 20)});
    a.insert(a.end(), {"-kernel", plan_.kernel});
    if (!plan_.initrd.empty()) a.insert(a.end(), {"-initrd", plan_.initrd});
    if (!plan_.command_line.empty()) a.insert(a.end(), {"-append", plan_.command_line});
    a.insert(a.end(), {"-chardev", "socket,id=qmp,fd=3", "-mon", "chardev=qmp,mode=control"});
    for (size_t i = 0; i < plan_.disks.size(); i++) {
      const DiskPlan& d = plan_.disks[i];
      std::string drive = fmt::format("file={},format=raw,if=none,id=disk{},readonly={}", Opt(d.path), i, d.read_only ? "on" : "off");
      if (d.caching_mode == kCachingUncached) drive += ",cache.direct=on";
      if (d.sync_mode == kSyncNone) drive += ",cache.no-flush=on";
      std::string dev = fmt::format("virtio-blk-pci,drive=disk{}", i);
      if (!d.identifier.empty()) dev += ",serial=" + d.identifier;
      a.insert(a.end(), {"-drive", drive, "-device", dev});
    }
    for (size_t i = 0; i < plan_.nets.size(); i++) {
      const NetPlan& n = plan_.nets[i];
      if (n.nat) a.insert(a.end(), {"-netdev", fmt::format("user,id=net{}", i)});
      else a.insert(a.end(), {"-netdev", fmt::format("dgram,id=net{},local.type=fd,local.str={}", i, net_fds[i])});
      std::string dev = fmt::format("virtio-net-pci,netdev=net{}", i);
      if (!n.mac.empty()) dev += ",mac=" + n.mac;
      if (n.mtu != 1500) dev += fmt::format(",host_mtu={}", n.mtu);
      a.insert(a.end(), {"-device", dev});
    }
    if (!plan_.serials.empty()) a.insert(a.end(), {"-device", "virtio-serial-pci"});
    for (size_t i = 0; i < plan_.serials.size(); i++) {
      const SerialPlan& s = plan_.serials[i];
      a.insert(a.end(), {"-chardev", fmt::format("file,id=con{},path={},append={}", i, Opt(s.path), s.append ? "on" : "off"),
                         "-device", fmt::format("virtconsole,chardev=con{}", i)});
    }
    for (int i = 0; i < plan_.entropy_devices; i++) {
      a.insert(a.end(), {"-object", fmt::format("rng-random,id=rng{},filename=/dev/urandom", i), "-device",
                         fmt::format("virtio-rng-pci,rng=rng{}", i)});
    }
    for (int i = 0; i < plan_.balloon_devices; i++) a.insert(a.end(), {"-device", "virtio-balloon-pci"});
    return a;
  }

  base::Error Spawn() {
    int qmp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, qmp) != 0)
      return base::Errorf("qemu: socketpair: {}", std::strerror(errno));
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ::close(qmp[0]);
      ::close(qmp[1]);
      return base::Errorf("qemu: pipe: {}", std::strerror(errno));
    }
    // The child's descriptors 3.. are the QMP end and the network sockets;
    // the sources are first moved above them so no dup2 clobbers another.
    std::vector<int> sources = {qmp[1]};
    for (const NetPlan& n : plan_.nets)
      if (!n.nat) sources.push_back(n.fd);
    std::vector<int> high;
    for (int fd : sources) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 64));
    std::vector<int> net_fds;
    int next = 4;
    for (const NetPlan& n : plan_.nets) net_fds.push_back(n.nat ? -1 : next++);

    std::vector<std::string> args = Args(net_fds);
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::pair<int, int>> moves = {{err_pipe[1], 2}};
    bool ok = true;
    for (size_t i = 0; i < high.size(); i++) {
      ok = ok && high[i] >= 0;
      moves.emplace_back(high[i], 3 + static_cast<int>(i));
    }
    int rc = EBADF;
    if (ok) {
      auto pid = SpawnTied(binary_, argv, moves);
      rc = pid ? 0 : base::net::ErrnoOf(pid.error());
      if (pid) pid_ = *pid;
    }
    for (int fd : high)
      if (fd >= 0) ::close(fd);
    ::close(qmp[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
      ::close(qmp[0]);
      ::close(err_pipe[0]);
      pid_ = -1;
      return base::Errorf("qemu: start {}: {}", binary_, std::strerror(rc));
    }
    qmp_ = base::net::NewSocketStream(qmp[0]);
    err_fd_ = err_pipe[0];
    exited_ = base::MakeChan<base::Unit>();
    replies_ = base::MakeChan<base::json::Value>(16);
    qmp_events_ = base::MakeChan<std::string>(std::numeric_limits<size_t>::max());
    return base::Error();
  }

  void ReadQMP() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      auto n = qmp_->Read(chunk, sizeof chunk);
      if (!n) break;
      buf.append(chunk, *n);
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        base::json::Value v;
        if (base::json::Unmarshal(line, &v)) continue;
        if (v.Find("return") || v.Find("error")) replies_.TrySend(std::move(v));
        else if (const auto* ev = v.Find("event")) qmp_events_.TrySend(ev->AsString());
      }
    }
    replies_.Close().Ignore();
    qmp_events_.Close().Ignore();
  }

  void WaitExit() {
    // Standard error until QEMU closes it, then its status.
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(err_fd_, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lk(mu_);
      stderr_.append(chunk, static_cast<size_t>(n));
      if (stderr_.size() > 8192) stderr_.erase(0, stderr_.size() - 8192);
    }
    ::close(err_fd_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    qmp_->Close().Ignore();
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::string reason = WIFEXITED(status) ? fmt::format("qemu exited with status {}", WEXITSTATUS(status))
                                           : fmt::format("qemu ended by signal {}", WTERMSIG(status));
    if (events_.exited) events_.exited(clean, reason + StderrTail());
    exited_.Close().Ignore();
  }

  std::string StderrTail() {
    std::lock_guard<std::mutex> lk(mu_);
    if (stderr_.empty()) return "";
    std::string s = stderr_;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return ": " + s;
  }

  // One command at a time, answered by the reply that carries its id. With
  // an event name, the command is done once QEMU has also sent that event
  // (the machine's state changes are QEMU's events, not its replies). The
  // whole exchange, the wait for a command still in flight included, ends
  // after limit: a QEMU that no longer answers fails the command instead
  // of holding up whoever sent it, and its late reply is told apart by id.
  base::Error Command(const std::string& name, base::Duration limit = kCommandLimit, const std::string& event = "") {
    auto timer = base::RealClock().After(limit);
    // The turn is a token in a channel of one, not a timed mutex: the
    // thread sanitizer does not follow a timed lock's wait.
    bool turn = false;
    base::Select(base::OnSend(cmd_turn_, base::Unit{}, [&](base::Error e) { turn = !e; }), base::OnRecv(timer));
    if (!turn) return base::Errorf("qmp: {}: no answer within {}", name, base::FormatDuration(limit));
    base::Cleanup give_back([&] {
      std::optional<base::Unit> token;
      (void)cmd_turn_.TryRecv(&token);
    });
    if (!event.empty()) {
      // Events of earlier commands do not count.
      std::optional<std::string> stale;
      while (qmp_events_.TryRecv(&stale) && stale) {
      }
    }
    int64_t id = ++next_id_;
    if (auto w = qmp_->Write(fmt::format(R"({{"execute":"{}","id":{}}})", name, id) + "\n"); !w)
      return base::Wrap(w.error(), "qmp");
    auto late = [&] { return base::Errorf("qmp: {}: no answer within {}", name, base::FormatDuration(limit)); };
    for (;;) {
      std::optional<base::json::Value> reply;
      bool closed = false, expired = false;
      base::Select(base::OnRecv(replies_,
                                [&](std::optional<base::json::Value> v) {
                                  if (!v) closed = true;
                                  reply = std::move(v);
                                }),
                   base::OnRecv(timer, [&] { expired = true; }));
      if (expired) return late();
      if (closed) return base::New("qmp: qemu closed the monitor");
      const auto* rid = reply->Find("id");
      if (!rid || !rid->IsNumber() || rid->AsInt64() != id) continue;  // the answer to a command given up on
      if (const auto* e = reply->Find("error")) {
        const auto* desc = e->Find("desc");
        return base::Errorf("qmp: {}", desc ? desc->AsString() : std::string("command failed"));
      }
      break;
    }
    while (!event.empty()) {
      std::optional<std::string> ev;
      bool expired = false;
      base::Select(base::OnRecv(qmp_events_, [&](std::optional<std::string> v) { ev = std::move(v); }),
                   base::OnRecv(timer, [&] { expired = true; }));
      if (expired) return late();
      if (!ev) return base::Errorf("qmp: qemu ended before {}", event);
      if (*ev == event) break;
    }
    return base::Error();
  }

  std::string binary_;
  MachinePlan plan_;
  Events events_;
  pid_t pid_ = -1;
  base::net::StreamPtr qmp_;
  int err_fd_ = -1;
  base::Chan<base::Unit> exited_;  // closed once QEMU has ended and exited was told
  base::Chan<base::json::Value> replies_;
  base::Chan<std::string> qmp_events_;  // names of QMP events, unbounded
  base::Chan<base::Unit> cmd_turn_ = base::MakeChan<base::Unit>(1);  // one QMP command in flight; guards next_id_
  int64_t next_id_ = 0;
  std::mutex mu_;      // guards stderr_
  std::string stderr_;
};

class QEMUHypervisor : public Hypervisor {
 public:
  base::Error Supports(const MachinePlan& plan) override {
    if (auto bin = base::exec::LookPath(kQEMU); !bin) return base::Errorf("{} is not installed", kQEMU);
    if (plan.socket_devices > 0)
      return base::New("Virtio socket devices are not available: QEMU carries them only over the host's vhost-vsock.");
    if (plan.kernel.empty()) return base::New("The boot loader has no kernel.");
    return base::Error();
  }

  base::Result<std::unique_ptr<Instance>> Create(const MachinePlan& plan, Events events) override {
    if (auto err = Supports(plan)) return err;
    auto bin = base::exec::LookPath(kQEMU);
    if (!bin) return bin.error();
    // shared_ptr-owned so tasks can hold it; handed out as a unique owner
    // of a forwarding shell.
    return std::unique_ptr<Instance>(new Handle(std::make_shared<QEMUInstance>(*bin, plan, std::move(events))));
  }

 private:
  class Handle : public Instance {
   public:
    explicit Handle(std::shared_ptr<QEMUInstance> i) : i_(std::move(i)) {}
    void Start(std::function<void(base::Error)> done) override { i_->Start(std::move(done)); }
    base::Error RequestStop() override { return i_->RequestStop(); }
    void Stop(std::function<void(base::Error)> done) override { i_->Stop(std::move(done)); }
    void Pause(std::function<void(base::Error)> done) override { i_->Pause(std::move(done)); }
    void Resume(std::function<void(base::Error)> done) override { i_->Resume(std::move(done)); }

   private:
    std::shared_ptr<QEMUInstance> i_;
  };
};

}  // namespace

std::shared_ptr<Hypervisor> NewQEMUHypervisor() { return std::make_shared<QEMUHypervisor>(); }

}  // namespace vz::fw
