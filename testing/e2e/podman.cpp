/*
 * Sets up a private engine below one folder. Start checks the host's tools, writes podman's
 * configuration, packs a busybox root file system into a tar and imports it as the image, then has
 * Serve bring the service up on a Unix socket. Run and Serve share Flags and Env, so what the CLI
 * imports is in the storage the service opens. Serve returns once a ping over the socket succeeds,
 * and Restart repeats that step alone. The destructor still needs the folder, as it removes
 * containers through the CLI before it ends the service and sweeps.
 */
#include "testing/e2e/podman.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "base/exec.h"
#include "base/io.h"
#include "base/net/dial.h"

namespace testing::e2e {

namespace {

constexpr char kPodman[] = "/usr/bin/podman";
constexpr char kRunc[] = "/usr/sbin/runc";
constexpr char kBusybox[] = "/bin/busybox";
constexpr char kTar[] = "/bin/tar";

// A container may not raise its limits above this process's (a machine that
// is itself a container may not grant that), so the defaults stay below them.
std::string Ulimits() {
  // The smaller of the wanted value and the hard limit: under a hard limit of 1024, 4096 becomes
  // 1024. If getrlimit fails, the wanted value stands.
  auto below = [](int resource, rlim_t want) {
    rlimit l{};
    if (::getrlimit(resource, &l) != 0) return want;
    return std::min<rlim_t>(want, l.rlim_max);
  };
  const rlim_t files = below(RLIMIT_NOFILE, 4096), procs = below(RLIMIT_NPROC, 4096);
  // Soft and hard limit get the same number. The text is a TOML array, such as
  // ["nofile=4096:4096", "nproc=4096:4096"], which Start writes as default_ulimits.
  return "[\"nofile=" + std::to_string(files) + ":" + std::to_string(files) + "\", \"nproc=" + std::to_string(procs) +
         ":" + std::to_string(procs) + "\"]";
}

// "Connection: close" has the server end the stream after its reply, and that end is what lets
// ReadAll return. A failed dial, write or read counts as no answer, so Serve simply tries again.
bool Answers(const std::string& socket) {
  auto c = base::net::Dial(base::Background(), "unix", socket);
  if (!c) return false;
  bool ok = (*c)->Write("GET /_ping HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n").ok();
  std::string got;
  if (ok) {
    auto all = base::ReadAll(**c);
    if (all) got = *all;
  }
  (*c)->Close().Ignore();
  return got.rfind("HTTP/1.1 200", 0) == 0;
}

}  // namespace

// These are podman's global options, which go before the subcommand. They must stay the same for
// Run and Serve, or the two would work on different storage.
std::vector<std::string> Podman::Flags() const {
  return {"--root",          dir_ + "/storage", "--runroot",          dir_ + "/run",
          "--tmpdir",        dir_ + "/tmp",     "--storage-driver",   "vfs",
          "--runtime",       kRunc,             "--cgroup-manager",   "cgroupfs",
          "--events-backend", "file"};
}

std::vector<std::string> Podman::Env() const {
  std::vector<std::string> env{"CONTAINERS_CONF=" + dir_ + "/containers.conf"};
  if (own_registries_) env.push_back("CONTAINERS_REGISTRIES_CONF=" + dir_ + "/registries.conf");
  return env;
}

base::Result<std::string> Podman::Run(const std::vector<std::string>& args) const {
  base::exec::Cmd cmd{.Path = kPodman, .Args = Flags(), .ExtraEnv = Env(), .TimeLimit = std::chrono::seconds(120),
                      .CombineStderr = true};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  // The wrap's first word becomes the program and podman's path moves into the arguments:
  // {"/usr/bin/nsenter", "-n"} gives the path /usr/bin/nsenter and the arguments -n,
  // /usr/bin/podman, the flags, then args.
  if (!wrap_.empty()) {
    std::vector<std::string> all(wrap_.begin() + 1, wrap_.end());
    all.push_back(kPodman);
    all.insert(all.end(), cmd.Args.begin(), cmd.Args.end());
    cmd.Path = wrap_[0];
    cmd.Args = std::move(all);
  }
  auto [out, err] = cmd.Output(base::Background());
  if (err) return base::Wrap(err, "podman " + (args.empty() ? std::string() : args[0]) + ": " + out);
  return out;
}

base::Result<std::unique_ptr<Podman>> Podman::Start(const std::string& dir, int idle_seconds,
                                                    std::vector<std::string> wrap, const std::string& registries) {
  // Checked before a folder is made, so a missing tool leaves nothing behind.
  for (const char* p : {kPodman, kRunc, kBusybox, kTar})
    if (::access(p, X_OK) != 0) return base::Errorf("{} is missing: run scripts/install-deps.sh", p);
  // An error return from here on runs the destructor, which works through dir_ and wrap_; they are
  // set before the first step that can fail.
  std::unique_ptr<Podman> pm(new Podman());
  pm->dir_ = dir + "/podman";
  pm->socket_ = pm->dir_ + "/podman.sock";
  pm->home_ = dir;
  pm->idle_seconds_ = idle_seconds;
  pm->wrap_ = std::move(wrap);
  pm->own_registries_ = !registries.empty();
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const char* sub : {"storage", "run", "tmp", "rootfs/bin", "rootfs/www"}) fs::create_directories(pm->dir_ + "/" + sub, ec);
  {
    // The block closes the file, so its text is on disk before the first podman command reads it.
    std::ofstream conf(pm->dir_ + "/containers.conf");
    conf << "[containers]\ndefault_ulimits = " << Ulimits() << "\n"
         << "[engine]\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\nruntime = \"runc\"\n"
         << "lock_type = \"file\"\n";
  }
  if (pm->own_registries_) std::ofstream(pm->dir_ + "/registries.conf") << registries;
  // The image: the static busybox with its applets as links, and a page.
  fs::copy_file(kBusybox, pm->dir_ + "/rootfs/bin/busybox", fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Errorf("copy busybox: {}", ec.message());
  {
    // Links of our own, relative: busybox's --install points them at its
    // path on this machine.
    base::exec::Cmd list{.Path = kBusybox, .Args = {"--list"}};
    auto [names, err] = list.Output(base::Background());
    if (err) return base::Wrap(err, "busybox --list");
    std::istringstream in(names);
    for (std::string name; std::getline(in, name);) {
      // busybox itself is the file the links point at, and a name with a slash would not sit
      // beside it.
      if (name.empty() || name == "busybox" || name.find('/') != std::string::npos) continue;
      fs::create_symlink("busybox", pm->dir_ + "/rootfs/bin/" + name, ec);
    }
    std::ofstream(pm->dir_ + "/rootfs/www/index.html") << kIndexPage;
    // -C makes the entries relative to rootfs, so they unpack at the image's root. The archive
    // lies outside rootfs, which keeps tar from packing its own output.
    base::exec::Cmd tar{.Path = kTar,
                        .Args = {"-C", pm->dir_ + "/rootfs", "-cf", pm->dir_ + "/image.tar", "."},
                        .CombineStderr = true};
    if (auto [out, err] = tar.Output(base::Background()); err) return base::Wrap(err, "tar: " + out);
  }
  // A bare tar carries no image configuration, so PATH and the default command are added here. The
  // import works on the storage directly and needs no service yet.
  if (auto r = pm->Run({"import", "--change", "ENV PATH=/bin", "--change", "CMD [\"/bin/sh\"]",
                        pm->dir_ + "/image.tar", kImage});
      !r)
    return r.error();

  if (auto err = pm->Serve()) return err;
  return pm;
}

base::Error Podman::Serve() {
  std::vector<std::string> args = wrap_;
  args.push_back(kPodman);
  auto flags = Flags();
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {"system", "service", "--time", std::to_string(idle_seconds_), Host()});
  // Spawn passes exactly this environment, so PATH and HOME have to be named.
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home_};
  for (auto& e : Env()) env.push_back(std::move(e));
  auto svc = Child::Spawn(args, env, dir_ + "/service.log");
  if (!svc) return svc.error();
  service_ = std::move(*svc);
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    if (Answers(socket_)) break;
    // A service that has ended stops the wait at once instead of using up the 30 s. The log is
    // appended to, so after a Restart it also holds the earlier service's lines.
    if (service_->Exited() || std::chrono::steady_clock::now() >= end) {
      std::ifstream in(dir_ + "/service.log");
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return base::Errorf("podman's service did not answer on {}: {}", socket_, log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Error();
}

base::Error Podman::Restart() {
  Stop();
  service_.reset();
  return Serve();
}

void Podman::Stop() {
  if (service_) service_->Stop(std::chrono::seconds(10));
}

// Containers go first, while their storage is whole; this works after Stop too, as the CLI does
// not go through the service. The sweep comes last, for monitors and mounts that remain.
Podman::~Podman() {
  (void)Run({"rm", "--all", "--force", "--time", "0"});
  Stop();
  Sweep(dir_);
}

}  // namespace testing::e2e
