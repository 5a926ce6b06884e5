// A display and a session bus of the test's own: Xvfb on a free display
// number and a private dbus-daemon, each a child process that ends with its
// object. Tests point DISPLAY and DBUS_SESSION_BUS_ADDRESS at them.
//
//   auto x = testing::xsession::Xvfb::Start();       // fails the test when it cannot
//   ASSERT_TRUE(x.ok()) << x.error().Message();
//   setenv("DISPLAY", (*x)->Display().c_str(), 1);
//   auto bus = testing::xsession::SessionBus::Start();
//
// One object belongs to one test; it is not shared between tasks.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/result.h"

namespace testing::xsession {

// A child process that is killed (with its process group) when the object goes.
class Child {
 public:
  // Starts argv[0] (an absolute path or a name on PATH) with fd 3 as the
  // write end of a pipe, and returns the first line written to it within
  // 30 seconds.
  [[nodiscard]] static base::Result<std::pair<std::unique_ptr<Child>, std::string>> StartAndReadLine(
      std::vector<std::string> argv, const std::string& log_path);
  ~Child();
  pid_t pid() const { return pid_; }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

class Xvfb {
 public:
  // Xvfb picks a free display number itself (-displayfd); 1280x800x24.
  [[nodiscard]] static base::Result<std::unique_ptr<Xvfb>> Start();
  ~Xvfb();
  // ":<n>"
  const std::string& Display() const { return display_; }
  // The folder of its log.
  const std::string& Dir() const { return dir_; }

 private:
  std::unique_ptr<Child> child_;
  std::string display_;
  std::string dir_;
};

class SessionBus {
 public:
  // dbus-daemon --session on a socket in a folder of its own; services are
  // not activated, so only what a test starts answers on it.
  [[nodiscard]] static base::Result<std::unique_ptr<SessionBus>> Start();
  ~SessionBus();
  // The bus address for DBUS_SESSION_BUS_ADDRESS.
  const std::string& Address() const { return address_; }
  // The folder of its socket, configuration and log.
  const std::string& Dir() const { return dir_; }

 private:
  std::unique_ptr<Child> child_;
  std::string address_;
  std::string dir_;
};

// A display and a bus for the whole test program, started on first use and
// kept until the process ends (the daemons end with it): GTK and GDBus end
// the process when their server goes away under them, so a test program
// never stops them itself. Each sets the environment for its clients and
// fails with the daemon's start error. Call from the test's main thread.
[[nodiscard]] base::Error UseSharedDisplay();  // DISPLAY, GDK_BACKEND=x11, no WAYLAND_DISPLAY, NO_AT_BRIDGE=1
[[nodiscard]] base::Error UseSharedBus();      // DBUS_SESSION_BUS_ADDRESS

}  // namespace testing::xsession
