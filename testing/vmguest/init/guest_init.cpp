// The first process of the test guest. It mounts the kernel's file systems,
// loads the modules the builder listed, runs the guest's start script and
// then waits: an ACPI power-button press, or the signal that busybox's
// poweroff sends, powers the guest off, unless the kernel command line holds
// "vmguest.power_button=ignore" (a guest that only a hard stop ends).
//
// Built static: the guest has no C library of its own.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/reboot.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Say(const std::string& line) {
  std::string s = "vmguest: " + line + "\n";
  (void)!write(1, s.data(), s.size());
}

std::string ReadText(const char* path) {
  std::string out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void LoadModules() {
  std::string list = ReadText("/etc/vmguest/modules");
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    std::string path = list.substr(pos, end - pos);
    pos = end + 1;
    if (path.empty()) continue;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || syscall(SYS_finit_module, fd, "", 0) != 0) {
      if (errno != EEXIST) Say("cannot load " + path + ": " + std::strerror(errno));
    }
    if (fd >= 0) close(fd);
  }
}

void OpenConsole(const char* path) {
  int con = open(path, O_RDWR | O_CLOEXEC);
  if (con < 0) return;
  dup2(con, 0);
  dup2(con, 1);
  dup2(con, 2);
  if (con > 2) close(con);
}

pid_t Run(const char* script) {
  if (access(script, R_OK) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    execl("/bin/sh", "sh", script, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

[[noreturn]] void PowerOff(int how) {
  pid_t pid = Run("/etc/vmguest/rc.shutdown");
  if (pid > 0) waitpid(pid, nullptr, 0);
  kill(-1, SIGTERM);
  sleep(1);
  kill(-1, SIGKILL);
  sync();
  reboot(how);
  _exit(1);
}

// Event devices appear while drivers probe; opened ones are kept by path.
void ScanInputs(std::vector<std::pair<std::string, int>>& inputs) {
  DIR* d = opendir("/dev/input");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "event", 5) != 0) continue;
    std::string path = std::string("/dev/input/") + e->d_name;
    bool known = false;
    for (auto& in : inputs) known = known || in.first == path;
    if (known) continue;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) inputs.emplace_back(path, fd);
  }
  closedir(d);
}

}  // namespace

int main() {
  mount("proc", "/proc", "proc", 0, nullptr);
  mount("sysfs", "/sys", "sysfs", 0, nullptr);
  mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  mkdir("/dev/pts", 0755);
  mount("devpts", "/dev/pts", "devpts", 0, nullptr);
  mount("tmpfs", "/run", "tmpfs", 0, "mode=0755");
  mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777");
  // Standard descriptors first, so nothing opened later takes their numbers.
  OpenConsole("/dev/null");
  OpenConsole("/dev/console");
  setenv("PATH", "/bin:/sbin:/usr/bin:/usr/sbin", 1);

  bool ignore = ReadText("/proc/cmdline").find("vmguest.power_button=ignore") != std::string::npos;

  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGCHLD, SIGTERM, SIGUSR1, SIGUSR2, SIGINT}) sigaddset(&mask, s);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

  LoadModules();
  // The console driver may itself be a module, and its port appears once
  // the host has answered the driver: speak on it as soon as it is there.
  for (int i = 0; i < 100 && access("/dev/hvc0", F_OK) != 0; i++) usleep(100 * 1000);
  OpenConsole("/dev/hvc0");
  Run("/etc/vmguest/rc");
  std::vector<std::pair<std::string, int>> inputs;
  ScanInputs(inputs);
  Say(ignore ? "ready, ignoring the power button" : "ready");

  for (;;) {
    std::vector<pollfd> fds{{sfd, POLLIN, 0}};
    for (auto& in : inputs) fds.push_back({in.second, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), 1000);
    if (n == 0) ScanInputs(inputs);
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(sfd, &si, sizeof si) == sizeof si) {
        switch (si.ssi_signo) {
          case SIGUSR1:
          case SIGUSR2:
            Say("poweroff requested");
            PowerOff(RB_POWER_OFF);
          case SIGTERM:
            Say("reboot requested");
            PowerOff(RB_AUTOBOOT);
          default:
            break;
        }
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      input_event ev;
      while (read(fds[i].fd, &ev, sizeof ev) == sizeof ev) {
        if (ev.type != EV_KEY || ev.code != KEY_POWER || ev.value != 1) continue;
        if (ignore) {
          Say("power button pressed, ignored");
          continue;
        }
        Say("power button pressed, powering off");
        PowerOff(RB_POWER_OFF);
      }
    }
  }
}
