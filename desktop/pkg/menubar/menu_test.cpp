/*
 * Checks the menu model without a display, from three sides: its text snapshot, the ids and clicks
 * of its items, and the calls it makes to a renderer. One sample menu gives most tests their
 * items, and a recording renderer keeps a copy built from the calls alone. Writing that copy in
 * the snapshot format lets it be compared with the model as text. Receivers run as tasks of their
 * own, so a click that should arrive is retried until one waits.
 */
#include "desktop/pkg/menubar/menu.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/task.h"

namespace desktop::menubar {
namespace {

// Clicks until a receiver takes it (it may not wait yet), for at most 30 s.
bool ClickWhenTaken(const Menu& menu, uint32_t id) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // A false result may only mean that the receiver's task has not reached Recv yet, so it is
    // tried again.
    if (menu.Click(id)) return true;
    std::this_thread::yield();
  }
  return false;
}

// Applies what it is told to a map of its own, as a tray would.
class RecordingRenderer : public Renderer {
 public:
  void Reset(const MenuState& state) override {
    std::lock_guard lock(mu);
    calls.push_back("reset");
    // Starts over, so that attaching again would not list items twice.
    items.clear();
    order.clear();
    for (const auto& s : state.items) Put(s);
    icon = state.icon;
    tooltip = state.tooltip;
  }
  void ItemAdded(const ItemState& s) override {
    std::lock_guard lock(mu);
    calls.push_back("added " + s.title);
    Put(s);
  }
  void ItemChanged(const ItemState& s) override {
    std::lock_guard lock(mu);
    calls.push_back("changed " + s.title);
    // Not Put: the item keeps its place, and a second entry in order would show it twice.
    items[s.id] = s;
  }
  void IconChanged(const Icon& i) override {
    std::lock_guard lock(mu);
    calls.push_back("icon " + i.name);
    icon = i;
  }
  void TooltipChanged(const std::string& t) override {
    std::lock_guard lock(mu);
    calls.push_back("tooltip " + t);
    tooltip = t;
  }
  // What the renderer shows, in the model's snapshot format.
  std::string Shown() {
    std::lock_guard lock(mu);
    std::vector<ItemState> list;
    // Menu order: children after their parent, in the order they came.
    std::function<void(uint32_t)> walk = [&](uint32_t parent) {
      // Scans the whole arrival order at each level, which keeps siblings in the order they were
      // added; descending before the next sibling gives menu order.
      for (uint32_t id : order) {
        if (items[id].parent == parent) {
          list.push_back(items[id]);
          walk(id);
        }
      }
    };
    walk(0);
    return FormatSnapshot(icon, tooltip, list, true);
  }

  std::mutex mu;  // guards everything below
  std::vector<std::string> calls;
  std::map<uint32_t, ItemState> items;
  std::vector<uint32_t> order;
  Icon icon;
  std::string tooltip;

 private:
  void Put(const ItemState& s) {
    items[s.id] = s;
    order.push_back(s.id);
  }
};

// A menu shaped like the shell's: a title, a checkbox with a submenu, a
// hidden item, separators, a tooltip.
struct Sample {
  Menu menu;
  MenuItem title, authorizing, local, embedded, logs, reset, exit;
  Sample() {
    menu.SetTemplateIcon("question-mark", "png-bytes");
    menu.SetTooltip("Quorvane Desktop");
    title = menu.AddMenuItem("Quorvane Desktop v1.2.3");
    title.Disable();
    authorizing = menu.AddMenuItem("Authorizing...");
    authorizing.Hide();
    // Takes the id right after authorizing's; the click test counts on that to name this
    // separator.
    menu.AddSeparator();
    local = menu.AddMenuItemCheckbox("Containers running locally", "", false);
    embedded = local.AddSubMenuItemCheckbox("Embedded Runtime (Experimental)", "", true);
    logs = embedded.AddSubMenuItem("Open logs...");
    reset = embedded.AddSubMenuItem("Factory reset");
    menu.AddSeparator();
    exit = menu.AddMenuItem("Exit", "Exit the application");
  }
};

TEST(MenuSnapshot, ShowsTheVisibleTreeAndOnRequestTheHiddenItems) {
  Sample s;
  EXPECT_EQ(s.menu.Snapshot(),
            "icon: question-mark\n"
            "tooltip: Quorvane Desktop\n"
            "Quorvane Desktop v1.2.3 (disabled)\n"
            "----\n"
            "[ ] Containers running locally\n"
            "  [x] Embedded Runtime (Experimental)\n"
            "    Open logs...\n"
            "    Factory reset\n"
            "----\n"
            "Exit {Exit the application}\n");

  // Takes its two sub-items out of the plain snapshot too, though their own flags stay clear,
  // which is why the full one shows them unmarked.
  s.embedded.Hide();
  s.local.Check();
  s.local.Disable();
  s.authorizing.Show();
  s.authorizing.SetTitle("Waiting for authorization... (open browser)");
  s.exit.SetTooltip("");
  EXPECT_EQ(s.menu.Snapshot(),
            "icon: question-mark\n"
            "tooltip: Quorvane Desktop\n"
            "Quorvane Desktop v1.2.3 (disabled)\n"
            "Waiting for authorization... (open browser)\n"
            "----\n"
            "[x] Containers running locally (disabled)\n"
            "----\n"
            "Exit\n");
  EXPECT_EQ(s.menu.Snapshot(true),
            "icon: question-mark\n"
            "tooltip: Quorvane Desktop\n"
            "Quorvane Desktop v1.2.3 (disabled)\n"
            "Waiting for authorization... (open browser)\n"
            "----\n"
            "[x] Containers running locally (disabled)\n"
            "  [x] Embedded Runtime (Experimental) (hidden)\n"
            "    Open logs...\n"
            "    Factory reset\n"
            "----\n"
            "Exit\n");
}

TEST(MenuItems, IdsComeFromOneCounterThatSeparatorsDrawFrom) {
  Menu a, b;
  MenuItem first = a.AddMenuItem("first");
  a.AddSeparator();
  MenuItem second = a.AddMenuItem("second");
  MenuItem other = b.AddMenuItem("other menu");
  MenuItem sub = second.AddSubMenuItem("sub");
  // With n for first, the separator takes n+1, second n+2, the other menu's item n+3 and sub n+4.
  // The exact steps hold only while nothing else in the process adds items.
  EXPECT_EQ(second.ID(), first.ID() + 2);
  EXPECT_EQ(other.ID(), second.ID() + 1);
  EXPECT_EQ(sub.ID(), other.ID() + 1);
  EXPECT_EQ(a.Item(sub.ID()), sub);
  EXPECT_FALSE(b.Item(sub.ID()));
  EXPECT_EQ(sub.State().parent, second.ID());
  EXPECT_TRUE(a.AddMenuItemCheckbox("c", "", false).Checkable());
  EXPECT_FALSE(first.Checkable());
}

TEST(MenuClicks, GoOnlyToAWaitingReceiverOfAClickableItem) {
  Sample s;
  // Nobody waits: dropped, not queued for a later receiver.
  EXPECT_FALSE(s.menu.Click(s.exit.ID()));

  // Room for all four receivers that get a click, so their Send need not wait although only the
  // first id is read back.
  auto got = base::MakeChan<uint32_t>(8);
  auto receive = [&](MenuItem item) {
    // The parameter is gone once receive returns, so the task keeps copies.
    return base::Go([item, got] {
      if (item.ClickedCh().Recv()) (void)got.Send(item.ID());
    });
  };
  auto exit_task = receive(s.exit);
  ASSERT_TRUE(ClickWhenTaken(s.menu, s.exit.ID()));
  // Makes sure the only receiver has ended, so that the last click on this item must be dropped.
  exit_task.Wait();
  EXPECT_EQ(got.Recv(), s.exit.ID());
  EXPECT_FALSE(s.menu.Click(s.exit.ID())) << "the receiver has gone: the click is dropped";

  // Disabled, hidden, below a hidden item, a separator, an unknown id:
  // the tray offers no click, and the model drops one.
  s.embedded.Hide();
  uint32_t separator = s.authorizing.ID() + 1;
  struct Case {
    const char* what;
    MenuItem item;
    uint32_t id;
  } cases[] = {{"disabled", s.title, s.title.ID()},
               {"hidden", s.authorizing, s.authorizing.ID()},
               {"below a hidden item", s.logs, s.logs.ID()},
               {"separator", MenuItem(), separator},
               {"unknown", MenuItem(), 999999999}};
  for (const auto& c : cases) {
    base::Task t;
    // Separators and unknown ids have no handle to receive on. The others get a receiver, so that
    // a refusal is not just for want of one.
    if (c.item) t = receive(c.item);
    // A receiver may need a moment to wait; give each click a fair chance.
    bool taken = false;
    for (int i = 0; i < 1000 && !taken; ++i) taken = s.menu.Click(c.id);
    EXPECT_FALSE(taken) << c.what;
  }
  // Let the waiting receivers go: their items become clickable.
  s.title.Enable();
  s.authorizing.Show();
  s.embedded.Show();
  EXPECT_TRUE(ClickWhenTaken(s.menu, s.title.ID()));
  EXPECT_TRUE(ClickWhenTaken(s.menu, s.authorizing.ID()));
  EXPECT_TRUE(ClickWhenTaken(s.menu, s.logs.ID()));
}

TEST(MenuRenderer, GetsTheModelThenEveryChangeInOrder) {
  Sample s;
  auto r = std::make_shared<RecordingRenderer>();
  s.menu.Attach(r);
  s.exit.Disable();
  s.exit.Disable();  // no change, no redraw
  MenuItem added = s.local.AddSubMenuItem("colima (unix:///x.sock)");
  s.menu.SetTemplateIcon("plain", "other-png");
  s.menu.SetTooltip("Quorvane Desktop");  // unchanged
  // Attach accounts for the first call; the repeated Disable and the equal tooltip add none.
  EXPECT_EQ(r->calls, (std::vector<std::string>{"reset", "changed Exit", "added colima (unix:///x.sock)", "icon plain"}));
  EXPECT_EQ(r->Shown(), s.menu.Snapshot(true));

  s.menu.Detach(r);
  // The model still changes, but the list stays at its four calls.
  added.SetTitle("after detach");
  EXPECT_EQ(r->calls.size(), 4u);
}

TEST(MenuRenderer, ConcurrentChangesEndWhereTheModelEnds) {
  Sample s;
  auto r = std::make_shared<RecordingRenderer>();
  s.menu.Attach(r);
  std::vector<MenuItem> items{s.title, s.local, s.embedded, s.logs, s.reset, s.exit};
  base::WaitGroup wg;
  for (int t = 0; t < 8; ++t) {
    wg.Go([&, t] {
      for (int i = 0; i < 500; ++i) {
        MenuItem& item = items[(t + i) % items.size()];
        // Task 1 at step 3 has (7 + 3) % 5 = 0 and item (1 + 3) % 6 = 4, so it retitles reset.
        switch ((t * 7 + i) % 5) {
          case 0: item.SetTitle("title " + std::to_string(t) + "/" + std::to_string(i)); break;
          case 1: i % 2 ? item.Check() : item.Uncheck(); break;
          case 2: i % 3 ? item.Disable() : item.Enable(); break;
          case 3: i % 2 ? item.Hide() : item.Show(); break;
          // Only tasks 2 and 7 ever add: at a multiple of 100 the choice is t * 7 % 5, which is 4
          // for those two alone. With five such steps each, ten items are added.
          case 4: if (i % 100 == 0) item.AddSubMenuItem("added by " + std::to_string(t)); break;
        }
      }
    });
  }
  wg.Wait();
  // Each change carries the item's whole state, so two calls delivered in the wrong order could
  // leave an old state in the renderer and make the texts differ.
  EXPECT_EQ(r->Shown(), s.menu.Snapshot(true));
}

}  // namespace
}  // namespace desktop::menubar
