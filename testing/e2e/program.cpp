#include "testing/e2e/program.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/net/dial.h"

#ifndef QV_DESKTOP_PROGRAM
#error "QV_DESKTOP_PROGRAM names the built program"
#endif

namespace testing::e2e {

namespace {

// The whole file, or "" when it can't be read.
std::string ReadFile(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

}  // namespace

// The value of key in a properties file, its escapes undone.
std::string Property(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    size_t i = key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // A separator must follow the key, so a search for qx.host passes over a line with
    // qx.hostname.
    if (i >= line.size() || (line[i] != '=' && line[i] != ':')) continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string out;
    for (; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      out.push_back(line[i]);
    }
    return out;
  }
  // An absent key and an empty value look the same to the caller.
  return "";
}

Program::Program(std::string dir, const ::testing::cloud::AgentPeers& peers)
    : dir_(std::move(dir)), home_(dir_ + "/home"), peers_(peers) {
  std::filesystem::create_directories(home_);
  // The zone list and the telemetry sink have settings of their own.
  std::ofstream props(home_ + "/.quorvane.properties");
  // WaitServing and WaitEndpoint later look for qx.host in this same file.
  props << "cloud.discovery.endpoint=" << peers_.leases->DiscoveryURL() << "\n"
        << "cloud.telemetry.endpoint=" << peers_.leases->TelemetryURL() << "\n";
}

Program::~Program() {
  // SIGINT gives the program up to 30 s to end in its own way before its group is killed.
  if (child_ && !child_->Exited()) {
    child_->Signal(SIGINT);
    if (child_->Wait(std::chrono::seconds(30)) == -1) child_->Stop(std::chrono::seconds(0));
  }
  // Dropped first, then leftovers are swept. The sweep takes home_ and not dir_, so an engine kept
  // beside it in dir_/podman is not its target.
  child_.reset();
  Sweep(home_);
}

void Program::AddEngineContext(const std::string& name, const std::string& host, bool current) {
  // As the README tells a user to write it.
  const std::string meta = home_ + "/.velkor/contexts/meta/" + base::SHA256Hex(name);
  std::filesystem::create_directories(meta);
  // Name and host go into the JSON as they are, so they must hold no quotes or backslashes.
  std::ofstream(meta + "/meta.json") << R"({"Name":")" << name << R"(","Metadata":{},"Endpoints":{"velkor":{"Host":")"
                                     << host << R"(","SkipTLSVerify":false}}})";
  // Written anew, so the last context added as current wins.
  if (current) std::ofstream(home_ + "/.velkor/config.json") << R"({"currentContext":")" << name << "\"}\n";
}

std::vector<std::string> Program::Env(const std::string& token) const {
  std::vector<std::string> env = {
      "HOME=" + home_,
      "PATH=" + path_,
      "TMPDIR=" + dir_,
      "XDG_CACHE_HOME=" + home_ + "/.cache",
      "XDG_CONFIG_HOME=" + home_ + "/.config",
      "XDG_STATE_HOME=" + home_ + "/.local/state",
  };
  for (auto& v : peers_.ProgramEnv()) env.push_back(std::move(v));
  if (!token.empty()) env.push_back("QX_CLOUD_TOKEN=" + token);
  for (auto& e : InheritedEnv()) env.push_back(e);
  // An extra entry replaces one of the same name (the first one found wins).
  for (auto& e : extra_env_) {
    // The name keeps its "=", so an extra PATH=/x replaces PATH=... but leaves an entry like
    // PATHS=... alone.
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
    env.push_back(e);
  }
  return env;
}

pid_t Program::Pid() const { return child_ ? child_->pid() : -1; }

// Child opens program.out for appending, so it may already hold an earlier object's output. The
// size before the first start marks where this object's part begins.
base::Error Program::Spawn(const std::string& token, int stderr_fd) {
  // Later starts of this object add to what it shows.
  if (!output_from_) output_from_ = ReadFile(dir_ + "/program.out").size();
  // A launcher's words come before the program's path; its first word must then be an absolute
  // path, as Child::Spawn requires.
  std::vector<std::string> args = launcher_;
  args.push_back(QV_DESKTOP_PROGRAM);
  auto c = Child::Spawn(args, Env(token), dir_ + "/program.out", stderr_fd);
  if (!c) return c.error();
  // A Child held from an earlier start is destroyed here, which kills its group if it still runs,
  // and that happens after the new one has been spawned.
  child_ = std::move(*c);
  return base::Error();
}

base::Error Program::Start(const std::string& token, int stderr_fd) {
  if (auto err = Spawn(token, stderr_fd)) return err;
  return WaitServing();
}

bool Program::WaitForLog(const std::string& text, std::chrono::seconds limit) const {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (Output().find(text) != std::string::npos) return true;
    // The output is read once more after the end is seen, so text written between the first look
    // and the exit still counts.
    if (std::chrono::steady_clock::now() >= end || !child_ || child_->Exited()) return Output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

base::Error Program::WaitServing(std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    // The file may not be there yet or may lack the key; both give "" and another round. The
    // prefix test runs first, so substr is not reached with a string too short for it. Port 0 is
    // no address to connect to: a host ending in ":0" is refused, one ending in ":4000" passes.
    std::string host = Property(ReadFile(home_ + "/.quorvane.properties"), "qx.host");
    // A client takes it as it stands (DOCKER_HOST).
    const bool port = host.rfind("tcp://127.0.0.1:", 0) == 0 && host.substr(host.size() - 2) != ":0";
    if (port && Output().find("Serving the local runtime") != std::string::npos) {
      endpoint_ = host;
      return base::Error();
    }
    if (!child_ || child_->Exited()) return base::Errorf("the program ended before serving:\n{}", Output());
    if (std::chrono::steady_clock::now() >= end) return base::Errorf("the program did not serve in time:\n{}", Output());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Unlike WaitServing, this asks for no log line: an accepted TCP connection is the proof.
base::Error Program::WaitEndpoint(std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    std::string host = Property(ReadFile(home_ + "/.quorvane.properties"), "qx.host");
    const std::string prefix = "tcp://127.0.0.1:";
    if (host.rfind(prefix, 0) == 0 && host.substr(host.size() - 2) != ":0") {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
      auto c = base::net::DialTCP(ctx, host.substr(6));
      cancel();
      if (c) {
        (*c)->Close().Ignore();
        endpoint_ = host;
        return base::Error();
      }
    }
    if (!child_ || child_->Exited()) return base::Errorf("the program ended before serving:\n{}", Output());
    if (std::chrono::steady_clock::now() >= end) return base::Errorf("the program did not serve in time:\n{}", Output());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Program::WriteDesktopConfig(const std::string& toml) {
  // Env sets XDG_CONFIG_HOME to this .config folder. The file is replaced whole.
  std::filesystem::create_directories(home_ + "/.config/quorvane");
  std::ofstream(home_ + "/.config/quorvane/desktop.toml") << toml;
}

base::Error Program::Quit() {
  if (!child_) return base::New("not started");
  child_->Signal(SIGINT);
  int status = child_->Wait(std::chrono::seconds(60));
  // -1 means still running: the group is killed so that nothing lingers, and the call reports
  // failure all the same.
  if (status == -1) {
    child_->Stop(std::chrono::seconds(0));
    return base::Errorf("the program did not end within 60 s of SIGINT:\n{}", Output());
  }
  // Death by a signal fails as well, SIGINT included: the program has to handle it and exit with
  // 0. The status is kept, so a second Quit gives the same verdict.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Errorf("the program ended with status {}:\n{}", status, Output());
  return base::Error();
}

void Program::Kill() {
  if (!child_) return;
  // The signal goes to the program alone, not its group, and gives it no chance to clean up. Its
  // home folder stays as it was, for a later start to find.
  child_->Signal(SIGKILL);
  (void)child_->Wait(std::chrono::seconds(30));
}

std::string Program::Output() const {
  std::string all = ReadFile(dir_ + "/program.out");
  const size_t from = output_from_.value_or(0);
  // A file shorter than the noted offset is returned whole, as substr would throw for a start past
  // the end.
  return all.size() >= from ? all.substr(from) : all;
}

std::string Program::LogFile() const {
  std::string all;
  std::error_code ec;
  // With error codes, a folder that vanishes during the walk ends it instead of throwing. The
  // files are joined in directory order, which is unspecified, so lines from different logs are
  // not in order of time.
  for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".log") all += ReadFile(it->path().string());
  }
  return all;
}

}  // namespace testing::e2e
