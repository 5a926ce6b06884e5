#include "syncengine/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/exec.h"
#include "base/fs.h"
#include "base/net/socket.h"
#include "syncengine/remote.h"

extern char** environ;

namespace syncengine {
namespace {

// How long a program that has seen the end of its input may take to leave.
constexpr auto kExitGrace = std::chrono::seconds(5);

// Gives pid until grace is over to exit, kills it if it lingers, and reaps
// it: the program does not outlive whoever waits here.
void EndProgram(pid_t pid, std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + grace;
  int status;
  auto gone = [&] {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Reaped already (by nobody else: it is ours) counts as gone too.
    return r == pid || (r < 0 && errno != EINTR);
  };
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  while (!gone()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      // Not reaped yet, so the pid is still this program's.
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left));
    } else {
      // Without pidfds: a look now and then.
      std::this_thread::sleep_for(std::min(std::chrono::milliseconds(50), std::chrono::milliseconds(left)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

class ProcessStream : public base::net::Stream {
 public:
  ProcessStream(base::net::StreamPtr inner, pid_t pid) : inner_(std::move(inner)), pid_(pid) {}
  ~ProcessStream() override {
    inner_->Close().Ignore();
    // The program sees the end of its input and should leave; one that
    // lingers is killed. Waited for here, on the owner's task: a session
    // that halts, and an engine that stops, leave no program running.
    EndProgram(pid_, kExitGrace);
  }
  base::Result<size_t> Read(char* p, size_t n) override { return inner_->Read(p, n); }
  base::Result<size_t> Write(const char* p, size_t n) override { return inner_->Write(p, n); }
  using base::Writer::Write;
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  base::Error Close() override { return inner_->Close(); }

 private:
  base::net::StreamPtr inner_;
  pid_t pid_;
};

}  // namespace

base::Result<base::net::StreamPtr> StartProcessStream(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::New("no program to start");
  auto path = base::exec::LookPath(argv[0]);
  if (!path) return path.error();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Errorf("socketpair: errno {}", errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return base::Errorf("fork/exec {}: {}", *path, base::fs::ErrnoText(rc));
  }
  return base::net::StreamPtr(std::make_shared<ProcessStream>(base::net::NewSocketStream(sv[0]), pid));
}

base::Result<std::unique_ptr<Endpoint>> CommandHandler::Connect(const base::Context& ctx, const Logger& logger,
                                                                const URL& url, const std::string& prompter,
                                                                const std::string& session, uint32_t version,
                                                                const Configuration& configuration, bool alpha) {
  auto stream = StartProcessStream(command_(url));
  if (!stream) return base::Wrap(stream.error(), "start agent");
  return ConnectAgent(ctx, *stream, logger, url.path, session, version, configuration, alpha);
}

}  // namespace syncengine
