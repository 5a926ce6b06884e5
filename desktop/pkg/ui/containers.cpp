// The notifier's header names ::agent as agent: it comes before the
// shell's own agent folder is declared.
#include "desktop/pkg/ui/notifier/notifier.h"
#include "desktop/pkg/ui/containers.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <vector>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/terminate.h"
#include "base/chan.h"
#include "base/task.h"
#include "desktop/pkg/ui/terminal_helper.h"
#include "desktop/pkg/ui/watch.h"
#include "engine/api/types/container/options.h"
#include "engine/client/client.h"

namespace desktop::ui {

namespace broker = core::broker;
using core::keeper::Action;
using Summaries = std::vector<engine::api::types::container::Summary>;

namespace {

// Keeps the tray's container rows in step with the running agent's list and carries out clicks on
// them. The UI-keeper subscription reacts when the kind of state changes: it hands the agent to
// one task, Serve, and subscribes to that agent's own keeper. Each list found there goes to Serve
// first and is then drawn. Click handlers send just a row index and a kind, which Serve resolves
// against its own copy. Cancelling the section's context ends Serve and releases whoever is
// waiting to hand something over.
constexpr char kUnknownTitle[] = "Containers (?)";

// A list as the watch published it: no value is "not set".
struct ListValue {
  std::optional<Summaries> containers;
};

// A notification that cannot be queued is only logged at debug level, so callers carry on as if it
// had been shown.
void Notify(const std::string& title, const std::string& message) {
  if (auto err = notifier::Submit(base::Background(), title, message, {}, {}))
    core::logs::Logger().Debug("Notification not queued", "err", err);
}

// An ID shorter than 12 characters comes back whole, and an empty one stays empty.
std::string Short(const std::string& id) { return id.substr(0, 12); }

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char holding a non-ASCII byte can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Compares the dynamic type, not the object, so two different running states count as the same
// kind. Nulls are settled first because typeid needs an object: two nulls match, one does not.
bool SameKind(const action::UIStatePtr& a, const action::UIStatePtr& b) {
  if (!a || !b) return !a && !b;
  return typeid(*a) == typeid(*b);
}

// What the section's subscriptions, click handlers and task share.
struct Section {
  base::Context ctx;  // ends when the shell cleans up
  base::CancelFunc cancel;
  base::Context clickCtx;  // the click tasks'
  std::shared_ptr<core::state::Store> store;
  std::string iid;
  menubar::Menu bar;
  menubar::MenuItem title;
  // The three channels have no capacity, so a sender continues only once Serve has received the
  // value.
  base::Chan<containerAction> clicks = base::MakeChan<containerAction>();
  base::Chan<ListValue> lists = base::MakeChan<ListValue>();
  base::Chan<action::ProcessPtr> agents = base::MakeChan<action::ProcessPtr>();

  std::mutex mu;  // guards rows
  // Only grows. Rows without a container are hidden rather than removed, so the row at place i
  // keeps the handlers that were created with index i.
  std::vector<menubar::MenuItem> rows;

  // Hands v over on ch unless the section has ended; waits until taken.
  template <typename T>
  void Hand(const base::Chan<T>& ch, T v) {
    // Serve stops receiving when ctx ends; without the second case a subscription or click still
    // sending then would block for good.
    base::Select(base::OnSend(ch, std::move(v), [](base::Error) {}), base::OnDone(ctx));
  }
};

// Needs a non-null process, which Serve checks. It runs inside the Serve task, so lists, agents
// and further clicks wait until the removal returns. Force removes a container even while it is
// running.
void Terminate(const action::ProcessPtr& p, const engine::api::types::container::Summary& c) {
  engine::api::types::container::RemoveOptions ro;
  ro.Force = true;
  if (auto err = p->Client()->ContainerRemove(base::Background(), c.ID, ro)) {
    core::logs::Logger().Warn("Failed to terminate container", "id", c.ID, "err", err);
    Notify("Failed to Terminate Container", "Error: " + err.Message());
    return;
  }
  Notify("Terminated Container", fmt::format("Container {} ({}) terminated", Short(c.ID), c.Image));
}

// The container action task.
void Serve(const std::shared_ptr<Section>& s) {
  // Both variables belong to this task alone and change only through the channels, so they need no
  // lock.
  action::ProcessPtr agent;
  Summaries copy;
  for (;;) {
    std::optional<containerAction> click;
    bool ended = false;
    // A list that is not set becomes an empty copy, which makes the check below drop clicks until
    // a real list arrives.
    base::Select(base::OnRecv(s->lists, [&](ListValue v) { copy = v.containers.value_or(Summaries{}); }),
                 base::OnRecv(s->agents, [&](action::ProcessPtr p) { agent = std::move(p); }),
                 base::OnRecv(s->clicks, [&](containerAction a) { click = std::move(a); }),
                 base::OnDone(s->ctx, [&] { ended = true; }));
    if (ended) return;
    // Goes round again when this pass brought no click, when no agent runs, or when the row has no
    // container behind it. For example, a click on index 2 is dropped once the copy has shrunk to
    // one entry.
    if (!click || !agent || copy.empty() || click->index < 0 || static_cast<size_t>(click->index) >= copy.size())
      continue;
    const auto& c = copy[static_cast<size_t>(click->index)];
    if (click->valueType == "container" || click->valueType == "container-logs") {
      onHelper(s->store, c.ID, click->valueType, core::logs::Logger());
    } else if (click->valueType == "container-terminate") {
      Terminate(agent, c);
    }
  }
}

// A new row under the title with its three items.
menubar::MenuItem AddRow(const std::shared_ptr<Section>& s, int index) {
  // The title stays empty only briefly: the subscription that adds the row sets it within the same
  // menu update.
  auto row = s->title.AddSubMenuItem("");
  struct Entry {
    const char* title;
    const char* id;
    const char* kind;
  };
  // The third value of each entry must match the strings that Serve compares; any other kind would
  // be ignored there.
  for (const Entry& e : {Entry{"Open terminal", "container-open-terminal", "container"},
                         Entry{"Tail logs", "container-tail-logs", "container-logs"},
                         Entry{"Terminate", "terminate-one-container", "container-terminate"}}) {
    // The handler holds the section weakly so that it does not keep it alive by itself; once the
    // section is gone, a click does nothing.
    std::weak_ptr<Section> weak = s;
    create(
        s->clickCtx, row.AddSubMenuItem(e.title),
        [weak, index, kind = std::string(e.kind)](menubar::MenuItem) {
          if (auto s = weak.lock()) s->Hand(s->clicks, containerAction{index, kind});
        },
        e.id, s->iid);
  }
  return row;
}

core::keeper::Subscription<broker::EngineState> ListSubscription(const std::shared_ptr<Section>& s) {
  return [s](const Action& a, const broker::EngineStatePtr&, const broker::EngineStatePtr&) {
    const auto* d = a.As<ContainersDiscoveredAction>();
    // A list from a watch that has already ended with an error is dropped, so it cannot overwrite
    // the rows. An action without a watch is accepted.
    if (!d || (d->watch && d->watch->Err())) return;
    // Handed over before drawing, so that by the time a row shows this list, Serve already
    // resolves clicks against it.
    s->Hand(s->lists, ListValue{d->containers});
    // The title and its rows change as one step: a tray or snapshot never
    // shows a count without its rows.
    s->bar.Update([&] {
      if (!d->containers) {
        s->title.SetTitle(kUnknownTitle);
        s->title.Disable();
      } else if (d->containers->empty()) {
        s->title.SetTitle("Containers (none)");
        s->title.Enable();
      } else {
        s->title.SetTitle(fmt::format("Containers ({})", d->containers->size()));
        s->title.Enable();
      }
      const Summaries none;
      // A list that is not set is drawn like an empty one, which hides every row.
      const Summaries& list = d->containers ? *d->containers : none;
      std::lock_guard lk(s->mu);
      while (s->rows.size() < list.size()) s->rows.push_back(AddRow(s, static_cast<int>(s->rows.size())));
      // With three rows and a list of two, rows 0 and 1 get new titles and row 2 is hidden. A
      // later list of four shows row 2 again and adds only one new row.
      for (size_t i = 0; i < list.size(); ++i) {
        const auto& c = list[i];
        // Gives, for instance, "0123456789ab / nginx (up 2 minutes)".
        s->rows[i].SetTitle(fmt::format("{} / {} ({})", Short(c.ID), c.Image, Lower(c.Status)));
        s->rows[i].Show();
      }
      for (size_t i = list.size(); i < s->rows.size(); ++i) s->rows[i].Hide();
    });
  };
}

}  // namespace

void notifyTerminationFailure(const base::Error& err) {
  core::logs::Logger().Error("Failed to terminate containers", "err", err);
  Notify("Failed to Terminate Containers", "Error: " + err.Message());
}

void notifyTerminationSuccess(int count) {
  core::logs::Logger().Info("Terminated containers", "number", static_cast<int64_t>(count));
  std::string message;
  // Finding nothing to remove is not a failure, so zero gets a sentence of its own.
  if (count == 0) {
    message = "No QX containers found.";
  } else if (count == 1) {
    message = fmt::format("Terminated {} container.", count);
  } else {
    message = fmt::format("Terminated {} containers.", count);
  }
  Notify("Terminated Containers", message);
}

void Freeze(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<core::config::Config> conf,
            std::shared_ptr<core::state::Store> store) {
  // The handler shares this flag through the pointer, so a click writes to the same object that
  // was loaded here for the first check mark.
  auto flag = conf->EnableFreeze();
  auto item = bar.AddMenuItemCheckbox("Freeze containers shutdown", "", flag->load());
  create(
      ctx, item,
      [flag](menubar::MenuItem it) {
        // The new value comes from the visible mark, not from the flag, so a click always does
        // what the user sees, even if the flag was changed elsewhere.
        const bool on = !it.Checked();
        flag->store(on);
        if (on) {
          it.Check();
        } else {
          it.Uncheck();
        }
      },
      "freeze-containers-shutdown", store->InstallationID());
}

UISubscription TerminateContainers(const base::Context& ctx, menubar::MenuItem title,
                                   std::shared_ptr<core::state::Store> store) {
  auto item = title.AddSubMenuItem("Terminate all");
  item.Hide();
  create(
      ctx, item,
      [store](menubar::MenuItem) {
        // The endpoint is read from the store at each click, so a change made after the menu was
        // built is picked up.
        auto [removed, err] = core::velkor::TerminateContainers(base::Background(), store->State().Endpoint);
        if (err) {
          notifyTerminationFailure(err);
        } else {
          notifyTerminationSuccess(removed);
        }
      },
      "terminate-containers", store->InstallationID());
  return [item](const Action&, const action::UIStatePtr&, const action::UIStatePtr& next) mutable {
    // The cast gives null for a null state too, so the keeper's last call also hides the item.
    if (dynamic_cast<const action::RunningState*>(next.get())) {
      item.Enable();
      item.Show();
    } else {
      item.Hide();
    }
  };
}

UISubscription Containers(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                          std::shared_ptr<core::state::Store> store) {
  auto s = std::make_shared<Section>();
  // 1.
  std::tie(s->ctx, s->cancel) = base::WithCancel(base::Background());
  // Click tasks follow the caller's context, while Serve runs on the section's own one, which only
  // the cleanup state cancels.
  s->clickCtx = ctx;
  s->store = store;
  s->iid = store->InstallationID();
  s->bar = bar;
  // Must be running before the first hand-over, since each of those waits for this task to
  // receive.
  base::Go([s] { Serve(s); }, "container-actions");
  // 2.
  s->title = bar.AddMenuItem(kUnknownTitle);
  s->title.Disable();
  // 3.
  if (auto sub = TerminateContainers(ctx, s->title, store); sub && keeper) keeper->Subscribe(std::move(sub));
  // 4.
  s->title.AddSubMenuItem("---").Disable();
  // 5.
  return [s](const Action&, const action::UIStatePtr& prev, const action::UIStatePtr& next) {
    // A repeated state of the same kind stops here; otherwise each one would subscribe to the
    // agent's list again.
    if (SameKind(prev, next)) return;
    // Serve loses the old agent before anything else happens, so clicks during the change are
    // dropped rather than sent to a process that is going away.
    s->Hand(s->agents, action::ProcessPtr());
    if (const auto* r = dynamic_cast<const action::RunningState*>(next.get())) {
      s->Hand(s->agents, r->Agent);
      if (r->Agent) r->Agent->State()->Subscribe(ListSubscription(s));
      return;
    }
    if (dynamic_cast<const action::CleanupState*>(next.get())) {
      s->cancel();
      return;
    }
    // Any other state only resets the title. The rows and Serve's copy stay, but without an agent
    // a click on them does nothing.
    s->bar.Update([&] {
      s->title.SetTitle(kUnknownTitle);
      s->title.Disable();
    });
  };
}

}  // namespace desktop::ui
