/*
 * Builds a worker out of separate processes around one holder process, whose network and mount
 * namespaces they share, and takes it down again. Start brings the parts up in order of need:
 * holder, engine, SSH server, then two relays. The parts inside join by the holder's pid, so it
 * has to be ready first and end last. Serve then ties the SSH server to a lease service, whose
 * requests supply the keys to let in.
 */
#include "testing/e2e/worker_host.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/io.h"
#include "base/json/codec.h"
#include "base/json/value.h"
#include "base/net/dial.h"
#include "testing/support/ports.h"

#ifndef QV_SYNC_AGENT
#error "QV_SYNC_AGENT names the built file-sync agent program"
#endif

namespace testing::e2e {

namespace {

constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kNsenter[] = "/usr/bin/nsenter";
constexpr char kSocat[] = "/usr/bin/socat";
constexpr char kIP[] = "/usr/sbin/ip";

// Waits until path holds text, or the child ended, up to limit.
bool WaitFile(const std::string& path, const std::string& text, Child& child, std::chrono::seconds limit) {
  // A log not yet created reads as empty, so the wait may begin right after the spawn; an ended
  // child stops it early instead of using up the limit.
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (base::fs::ReadFile(path).value_or("").find(text) != std::string::npos) return true;
    if (child.Exited() || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether an SSH server greets on 127.0.0.1:port.
bool Greets(int port) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  auto c = base::net::DialTCP(ctx, "127.0.0.1:" + std::to_string(port));
  if (!c) return false;
  char buf[4] = {};
  size_t got = 0;
  // A relay accepts a connection before it knows whether its far side answers, so only the
  // greeting's first four bytes count, and they may arrive over several reads.
  while (got < sizeof buf) {
    auto n = (*c)->Read(buf + got, sizeof buf - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  (*c)->Close().Ignore();
  cancel();
  return got == sizeof buf && std::string(buf, 4) == "SSH-";
}

// "keyType key" of a request body's sshPubKey, or "".
std::string KeyLine(const std::string& body) {
  base::json::Value v;
  if (base::json::Unmarshal(body, &v) || !v.IsObject()) return "";
  auto& k = v["sshPubKey"];
  if (!k.IsObject() || k["keyType"].AsString().empty() || k["key"].AsString().empty()) return "";
  return k["keyType"].AsString() + " " + k["key"].AsString();
}

}  // namespace

std::vector<std::string> WorkerHost::Enter() const {
  return {kNsenter, "-t", std::to_string(holder_->pid()), "-n", "--"};
}

base::Result<std::unique_ptr<WorkerHost>> WorkerHost::Start(const std::string& dir) {
  for (const char* p : {kUnshare, kNsenter, kSocat, kIP, QV_SYNC_AGENT})
    if (::access(p, X_OK) != 0) return base::Errorf("{} is missing: run scripts/install-deps.sh", p);
  std::unique_ptr<WorkerHost> h(new WorkerHost());
  h->dir_ = dir + "/worker";
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const char* sub : {"run/sshd", "bin", "velkor"}) fs::create_directories(h->dir_ + "/" + sub, ec);
  // The mount points the worker's own folders go on; this machine's stay
  // as they are (an empty folder is left for the next run).
  fs::create_directories("/var/lib/velkor", ec);
  fs::create_directories("/usr/local/bin", ec);
  // The umask would otherwise decide these modes, and sshd refuses a /run/sshd that group or
  // others can write to.
  fs::permissions(h->dir_ + "/run", fs::perms(0755), ec);
  fs::permissions(h->dir_ + "/run/sshd", fs::perms(0755), ec);
  fs::copy_file(QV_SYNC_AGENT, h->dir_ + "/bin/" + fs::path(QV_SYNC_AGENT).filename().string(),
                fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Errorf("copy the file-sync agent: {}", ec.message());

  const std::string w = h->dir_;
  // With set -e the ready line is printed only if the loopback, which is down in a new namespace,
  // and all three mounts came up. exec lets sleep take over the shell's pid, so the holder's pid
  // stays the one to enter.
  const std::string script = "set -e; " + std::string(kIP) + " link set lo up; mount --bind " + w +
                             "/run /run; mount --bind " + w + "/bin /usr/local/bin; mount --bind " + w +
                             "/velkor /var/lib/velkor; echo worker-host-ready; exec sleep infinity";
  const std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // Private propagation keeps the bind mounts from showing up on this machine.
  auto holder = Child::Spawn({kUnshare, "--net", "--mount", "--propagation", "private", "/bin/sh", "-c", script}, env,
                             w + "/holder.log");
  if (!holder) return holder.error();
  h->holder_ = std::move(*holder);
  if (!WaitFile(w + "/holder.log", "worker-host-ready", *h->holder_, std::chrono::seconds(30)))
    return base::Errorf("the worker host's namespaces did not come up: {}",
                        base::fs::ReadFile(w + "/holder.log").value_or(""));

  const std::string pid = std::to_string(h->holder_->pid());
  // Unlike the relay below, the engine also joins the mount namespace (-m), so it sees the bound
  // /run and /var/lib/velkor.
  auto engine = Podman::Start(w, 0, {kNsenter, "-t", pid, "-n", "-m", "--"});
  if (!engine) return engine.error();
  h->engine_ = std::move(*engine);
  // The engine's socket where the worker's clients expect it.
  fs::create_symlink(h->engine_->Socket(), w + "/run/velkor.sock", ec);
  if (ec) return base::Errorf("link the engine socket: {}", ec.message());

  auto ssh = ::testing::sshworker::SSHWorker::Start({.client_key = true, .namespaces_of = h->holder_->pid()});
  if (!ssh) return ssh.error();
  h->ssh_ = std::move(*ssh);

  // SSH port inside <- unix socket <- loopback port here.
  const std::string sock = w + "/ssh.sock";
  // A unix socket is found by path, not by network namespace, which lets a socat inside meet one
  // outside; with -n alone, both see the same file.
  auto inner = Child::Spawn({kNsenter, "-t", pid, "-n", "--", kSocat,
                             "UNIX-LISTEN:" + sock + ",fork,unlink-early,mode=600",
                             "TCP:127.0.0.1:" + std::to_string(h->ssh_->Port())},
                            env, w + "/relay-inner.log");
  if (!inner) return inner.error();
  h->inner_relay_ = std::move(*inner);
  base::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Another process may take the free port before socat binds it; socat then exits, which ends
    // the wait below early, and the next attempt picks a new port.
    h->relay_port_ = ::testing::support::FreePort();
    auto outer = Child::Spawn({kSocat, "TCP-LISTEN:" + std::to_string(h->relay_port_) + ",bind=127.0.0.1,fork,reuseaddr",
                               "UNIX-CONNECT:" + sock},
                              env, w + "/relay-outer.log");
    if (!outer) return outer.error();
    h->outer_relay_ = std::move(*outer);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end && !h->outer_relay_->Exited();
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      // Tests the whole chain, both relays and the SSH server, so inner_relay_ needs no wait of
      // its own.
      if (Greets(h->relay_port_)) return h;
    }
    h->outer_relay_->Stop(std::chrono::seconds(0));
    h->outer_relay_.reset();
  }
  return base::Errorf("the worker's SSH relay did not answer: {} {}",
                      base::fs::ReadFile(w + "/relay-outer.log").value_or(""),
                      base::fs::ReadFile(w + "/relay-inner.log").value_or(""));
}

void WorkerHost::Serve(::testing::leaseservice::LeaseService& leases) {
  auto* ssh = ssh_.get();
  // Holds the raw SSH pointer, so it must not be called once ssh_ is gone; the destructor clears
  // both hooks first. Requests with no usable key are ignored.
  auto authorize = [ssh](const ::testing::leaseservice::Received& r) {
    const std::string line = KeyLine(r.body);
    if (!line.empty()) (void)ssh->AuthorizeKey(line);
  };
  leases.SetOnLeaseRequest(authorize);
  leases.SetOnConnectionRequest(authorize);
  leases.SetWorkerEndpoint(Endpoint());
  leases_ = &leases;
}

// Also runs when Start fails halfway, hence the null checks. The hooks go first because they use
// ssh_, the holder ends after the parts that live in its namespaces, and dir_ is swept once those
// processes are stopped. A lease service given to Serve has to be still alive here.
WorkerHost::~WorkerHost() {
  if (leases_) {
    leases_->SetOnLeaseRequest(nullptr);
    leases_->SetOnConnectionRequest(nullptr);
  }
  if (outer_relay_) outer_relay_->Stop(std::chrono::seconds(0));
  ssh_.reset();
  if (inner_relay_) inner_relay_->Stop(std::chrono::seconds(0));
  engine_.reset();
  if (holder_) holder_->Stop(std::chrono::seconds(0));
  Sweep(dir_);
}

}  // namespace testing::e2e
