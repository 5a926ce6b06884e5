#include "testing/sshworker/worker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/exec.h"

namespace testing::sshworker {
namespace {

constexpr const char* kSSHD = "/usr/sbin/sshd";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback port free right now. sshd binds it a moment later; a clash
// with another test in that moment is caught by Start and retried.
base::Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return base::Errorf("bind: {}", std::strerror(errno));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

base::Error KeyGen(const std::string& path, const std::string& comment) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".pub");
  base::exec::Cmd cmd{.Path = "ssh-keygen",
                      .Args = {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path},
                      .CombineStderr = true};
  auto [out, err] = cmd.Output(base::Background());
  if (err) return base::Wrapf(err, "ssh-keygen {}: {}", path, out);
  return base::Error();
}

// Every process below root, found through the parent ids in /proc.
std::vector<pid_t> Descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(e.path().string() + "/stat");
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// The processes whose environment holds the entry mark ("NAME=value"):
// every session's, also those that outlived their connection and so are
// no longer below sshd.
std::vector<pid_t> Marked(const std::string& mark) {
  const std::string entry = mark + '\0';
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = '\0' + ReadFile(e.path().string() + "/environ");
    if (env.find('\0' + entry) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<SSHWorker>> SSHWorker::Start(Options opts) {
  std::unique_ptr<SSHWorker> w(new SSHWorker());
  w->opts_ = std::move(opts);
  try {
    w->dir_ = std::make_unique<testing::support::TempDir>("sshworker");
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
  const std::string dir = w->dir_->path();
  std::string keys = w->opts_.authorized_key.empty() ? "" : w->opts_.authorized_key + "\n";
  if (w->opts_.authorized_key.empty() || w->opts_.client_key) {
    w->client_key_ = dir + "/client_ed25519";
    if (auto err = KeyGen(w->client_key_, "sshworker-client")) return err;
    keys += ReadFile(w->client_key_ + ".pub");
  }
  w->dir_->Write("authorized_keys", keys);
  std::filesystem::create_directories(dir + "/home");
  if (auto err = w->MakeHostKey()) return err;

  if (!w->opts_.engine_socket.empty()) {
    // The /run that sshd sees in its own mount namespace.
    std::filesystem::create_directories(dir + "/run/sshd");
    ::chmod((dir + "/run").c_str(), 0755);
    ::chmod((dir + "/run/sshd").c_str(), 0755);
    std::error_code ec;
    std::filesystem::create_symlink(w->opts_.engine_socket, dir + "/run/velkor.sock", ec);
    if (ec) return base::Errorf("link engine socket: {}", ec.message());
  } else if (w->opts_.namespaces_of <= 0 && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
    return base::Errorf("mkdir /run/sshd: {}", std::strerror(errno));
  }

  base::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = FreePort();
    if (!port) return port.error();
    w->port_ = *port;
    last = w->Launch();
    if (!last) return w;
  }
  return last;
}

SSHWorker::~SSHWorker() {
  std::lock_guard<std::mutex> lk(mu_);
  Kill();
}

base::Error SSHWorker::MakeHostKey() { return KeyGen(dir_->Path("host_ed25519"), "sshworker-host"); }

// Writes the configuration for port_, starts sshd and waits until it listens.
// Lock held (or not yet shared).
base::Error SSHWorker::Launch() {
  const std::string dir = dir_->path();
  std::string conf = fmt::format(
      "Port {port}\n"
      "ListenAddress 127.0.0.1\n"
      "HostKey {dir}/host_ed25519\n"
      "PidFile none\n"
      "AuthorizedKeysFile {dir}/authorized_keys\n"
      "PermitRootLogin prohibit-password\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "UsePAM no\n"
      // The key files sit in /tmp, which is world-writable.
      "StrictModes no\n"
      "UseDNS no\n"
      "AllowTcpForwarding yes\n"
      "AllowStreamLocalForwarding yes\n"
      "GatewayPorts no\n"
      "PermitTunnel no\n"
      "X11Forwarding no\n"
      "MaxStartups 200\n"
      "MaxSessions 200\n"
      "LogLevel VERBOSE\n"
      "Subsystem sftp internal-sftp\n"
      // Commands run by root's shell, which would read the machine's
      // start-up files from root's home: give it a home of the worker's own.
      // The mark finds the sessions' processes when the worker ends; the
      // suite's own mark lets its last check find any left behind.
      "SetEnv HOME={dir}/home {mark}{suite}\n",
      fmt::arg("port", port_), fmt::arg("dir", dir), fmt::arg("mark", Mark()),
      fmt::arg("suite", std::getenv("QV_TEST_SUITE") ? std::string(" QV_TEST_SUITE=") + std::getenv("QV_TEST_SUITE")
                                                     : std::string()));
  const std::string conf_path = dir_->Write("sshd_config", opts_.config + conf);
  const std::string log_path = dir_->Path("sshd.log");
  std::filesystem::remove(log_path);
  const std::string run_dir = dir + "/run";
  const bool private_run = !opts_.engine_socket.empty();
  // The host's namespaces, opened before the fork.
  int ns_net = -1, ns_mnt = -1;
  if (opts_.namespaces_of > 0) {
    ns_net = ::open(fmt::format("/proc/{}/ns/net", opts_.namespaces_of).c_str(), O_RDONLY | O_CLOEXEC);
    ns_mnt = ::open(fmt::format("/proc/{}/ns/mnt", opts_.namespaces_of).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_net < 0 || ns_mnt < 0) {
      if (ns_net >= 0) ::close(ns_net);
      if (ns_mnt >= 0) ::close(ns_mnt);
      return base::Errorf("the namespaces of process {}: {}", opts_.namespaces_of, std::strerror(errno));
    }
  }
  struct Closer {
    int a, b;
    ~Closer() {
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
    }
  } ns_closer{ns_net, ns_mnt};

  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return base::Errorf("open {}: {}", log_path, std::strerror(errno));
  std::vector<std::string> args{kSSHD, "-D", "-e", "-f", conf_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    return base::Errorf("fork: {}", std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A worker host's sshd ends with the test that started it, however that
    // ends: nothing else would sweep it out of its namespaces.
    if (ns_net >= 0) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (ns_net >= 0 && (::setns(ns_net, CLONE_NEWNET) != 0 || ::setns(ns_mnt, CLONE_NEWNS) != 0)) {
      const char msg[] = "sshworker: cannot join the worker host's namespaces\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(127);
    }
    if (private_run) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(run_dir.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) {
        const char msg[] = "sshworker: cannot set up the private /run\n";
        (void)!::write(2, msg, sizeof msg - 1);
        ::_exit(127);
      }
    }
    ::execv(kSSHD, argv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  pid_ = pid;
  stopped_ = false;

  const std::string ready = fmt::format("Server listening on 127.0.0.1 port {}", port_);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::string log = ReadFile(log_path);
    if (log.find(ready) != std::string::npos) return base::Error();
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Errorf("sshd exited before listening: {}", log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string log = ReadFile(log_path);
  Kill();
  return base::Errorf("sshd did not listen within 30s: {}", log);
}

// Ends sshd and everything below it. Lock held.
void SSHWorker::Kill() {
  if (pid_ <= 0) return;
  // Freeze the master first so it forks nothing while the tree is read.
  ::kill(pid_, SIGSTOP);
  for (pid_t p : Descendants(pid_)) ::kill(p, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Commands of connections that closed while they ran (sshd leaves a
  // command without a terminal running when its client goes).
  for (pid_t p : Marked(Mark())) ::kill(p, SIGKILL);
  pid_ = -1;
  stopped_ = false;
}

base::Error SSHWorker::SignalTree(int sig) {
  if (pid_ <= 0) return base::New("sshd is not running");
  if (::kill(pid_, sig) != 0) return base::Errorf("kill sshd: {}", std::strerror(errno));
  for (pid_t p : Descendants(pid_)) ::kill(p, sig);
  return base::Error();
}

std::string SSHWorker::Mark() const { return "QV_SSHWORKER=" + dir_->path(); }

std::string SSHWorker::Address() const { return fmt::format("127.0.0.1:{}", Port()); }

int SSHWorker::Port() const {
  std::lock_guard<std::mutex> lk(mu_);
  return port_;
}

std::string SSHWorker::HostPublicKey() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::istringstream in(ReadFile(dir_->Path("host_ed25519.pub")));
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

std::string SSHWorker::ClientKeyPath() const { return client_key_; }

std::string SSHWorker::Dir() const { return dir_->path(); }

std::vector<std::string> SSHWorker::SSHCommand(const std::vector<std::string>& options,
                                               const std::vector<std::string>& command) const {
  std::vector<std::string> argv{"ssh",
                                "-F", "/dev/null",
                                "-o", "StrictHostKeyChecking=no",
                                "-o", "UserKnownHostsFile=/dev/null",
                                "-o", "GlobalKnownHostsFile=/dev/null",
                                "-o", "BatchMode=yes",
                                "-o", "IdentitiesOnly=yes",
                                "-o", "LogLevel=ERROR",
                                "-p", std::to_string(Port())};
  if (!client_key_.empty()) {
    argv.push_back("-i");
    argv.push_back(client_key_);
  }
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("root@127.0.0.1");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

base::Error SSHWorker::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  // The master first, so that it starts no process the walk would miss.
  if (auto err = SignalTree(SIGSTOP)) return err;
  stopped_ = true;
  return base::Error();
}

base::Error SSHWorker::Continue() {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto err = SignalTree(SIGCONT)) return err;
  stopped_ = false;
  return base::Error();
}

base::Error SSHWorker::CutConnections() {
  std::lock_guard<std::mutex> lk(mu_);
  if (pid_ <= 0) return base::New("sshd is not running");
  std::vector<pid_t> below = Descendants(pid_);
  if (below.empty()) return base::New("sshd has no connection");
  for (pid_t p : below) ::kill(p, SIGKILL);
  // Gone or a zombie: its files, the connection's socket among them, are closed.
  auto exited = [](pid_t p) {
    std::string stat = ReadFile("/proc/" + std::to_string(p) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
    if (std::all_of(below.begin(), below.end(), exited)) return base::Error();
    if (std::chrono::steady_clock::now() > until) return base::New("sshd's connection processes did not exit");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

base::Error SSHWorker::Restart(RestartOptions opts) {
  std::lock_guard<std::mutex> lk(mu_);
  Kill();
  if (opts.new_host_key) {
    if (auto err = MakeHostKey()) return err;
  }
  // The same port, so that endpoints handed out before stay valid. The port
  // may still be in TIME_WAIT use by nobody else; sshd sets SO_REUSEADDR.
  base::Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    last = Launch();
    if (!last) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return last;
}

base::Error SSHWorker::EndConnections() {
  std::lock_guard<std::mutex> lk(mu_);
  if (pid_ <= 0) return base::New("sshd is not running");
  for (pid_t p : Descendants(pid_)) ::kill(p, SIGKILL);
  return base::Error();
}

std::string SSHWorker::Log() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ReadFile(dir_->Path("sshd.log"));
}

}  // namespace testing::sshworker
