// The tray of a program under test as a panel sees it: the menu its
// indicator exports on the session bus (dbusmenu), read and clicked by the
// program's process id.
//
//   auto tray = testing::xsession::TrayMenu::Connect(bus->Address(), program.Pid());
//   if ((*tray)->Find("Containers (1)").visible) ...
//   (*tray)->Click("Exit");
//
// One object belongs to one test task.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/result.h"

typedef struct _GDBusConnection GDBusConnection;

namespace testing::xsession {

class TrayMenu {
 public:
  // A connection of its own to the bus at address; fails when it cannot
  // connect. The program need not have a bus name yet.
  [[nodiscard]] static base::Result<std::unique_ptr<TrayMenu>> Connect(const std::string& bus_address, pid_t pid);
  ~TrayMenu();

  // What a panel shows of the first item labelled label.
  struct Item {
    bool found = false;
    bool visible = false;
    bool enabled = false;
  };
  Item Find(const std::string& label);
  // The whole menu, one line per item ("label", two blanks of indent per
  // level, " (hidden)" and " (disabled)" after it), for failure messages.
  std::string Text();
  // Clicks the first item labelled label, as a panel does: "" or why not.
  std::string Click(const std::string& label);
  // The dbusmenu id of the first item labelled label, or -1.
  int Id(const std::string& label);
  // The program's unique bus name once it has one, else "".
  std::string Name();

 private:
  TrayMenu(GDBusConnection* conn, pid_t pid) : conn_(conn), pid_(pid) {}

  GDBusConnection* conn_;
  pid_t pid_;
  std::string name_;
};

}  // namespace testing::xsession
