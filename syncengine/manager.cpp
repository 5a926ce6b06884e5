/*
 * Keeps the live sessions in memory and carries out requests on them through their controllers.
 * New rebuilds the set from the session records, and Create adds to it. The other requests resolve
 * their targets with Select, which hands back shared pointers, so controllers are flushed, paused
 * or ended without holding the manager's lock. Controllers report through an observer to Changed,
 * which advances a state index and wakes the List calls waiting on it.
 */
#include "syncengine/manager.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>

#include "base/crypto.h"
#include "base/fs.h"
#include "syncengine/controller.h"
#include "syncengine/datadir.h"
#include "syncengine/hash.h"
#include "syncengine/version.h"

namespace syncengine {

struct Manager::Impl {
  // Filled by New before the manager is handed out and only read afterwards, so it is not under
  // mu.
  DataPaths paths;
  std::mutex mu;  // guards sessions, order, changed
  std::map<std::string, std::shared_ptr<Controller>> sessions;
  // Needed beside the map, which sorts by identifier, and identifiers are random.
  std::vector<std::string> order;  // identifiers in creation order
  // Carries no values: Changed closes it to wake all waiters at once and puts a fresh one in its
  // place.
  base::Chan<base::Unit> changed = base::MakeChan<base::Unit>();
  // Starts at 1 because List takes a previous index of 0 to mean "do not wait".
  std::atomic<uint64_t> index{1};
};

namespace {

// An empty name passes, so sessions may be unnamed.
bool ValidName(const std::string& name) {
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string NewIdentifier() {
  auto bytes = base::RandomBytes(20);
  // Without random bytes no unique identifier can be made, so the process stops rather than risk
  // two sessions sharing one.
  if (!bytes) std::abort();
  return "sync_" + Hex(*bytes);
}

// A folder that cannot be opened gives an empty list. Names come in whatever order readdir yields,
// and those containing ".tmp-" are left out.
std::vector<std::string> ListFolder(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* de = ::readdir(d)) {
      std::string name = de->d_name;
      if (name == "." || name == ".." || name.find(".tmp-") != std::string::npos) continue;
      out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace

Manager::Manager(Logger logger, std::string data_dir)
    : logger_(std::move(logger)), data_dir_(std::move(data_dir)), impl_(std::make_unique<Impl>()) {}

Manager::~Manager() { Shutdown(); }

base::Result<std::unique_ptr<Manager>> Manager::New(Logger logger, std::string data_dir) {
  if (data_dir.empty()) {
    auto d = DataDirectory();
    if (!d) return d.error();
    data_dir = *d;
  }
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Manager> m(new Manager(std::move(logger), data_dir));
  for (auto [field, name] : {std::pair{&DataPaths::sessions, "sessions"}, std::pair{&DataPaths::archives, "archives"},
                             std::pair{&DataPaths::caches, "caches"}}) {
    auto dir = Subdirectory(data_dir, name);
    if (!dir) return base::Wrap(dir.error(), "create data folder");
    m->impl_->paths.*field = *dir;
  }
  struct Loaded {
    std::shared_ptr<Controller> c;
    base::Time created;
  };
  std::vector<Loaded> loaded;
  for (const auto& id : ListFolder(m->impl_->paths.sessions)) {
    auto c = Controller::Load(m->logger_.Sublogger(id.substr(0, 13)), m->impl_->paths, id);
    if (!c) {
      m->logger_.Warnf("Unable to load session {}: {}", id, c.error());
      continue;
    }
    loaded.push_back({*c, (*c)->State().creation_time});
  }
  // Folder order says nothing about age, so the creation order is restored from the stored times.
  std::sort(loaded.begin(), loaded.end(), [](const Loaded& a, const Loaded& b) { return a.created < b.created; });
  for (auto& l : loaded) {
    std::string id = l.c->State().identifier;
    // The observer holds the manager's heap address, which stays the same when the unique_ptr is
    // returned. No lock is needed for the insertions below: no caller has the manager yet, and
    // Changed touches neither sessions nor order.
    Manager* mp = m.get();
    l.c->SetObserver([mp] { mp->Changed(); });
    m->impl_->sessions[id] = l.c;
    m->impl_->order.push_back(id);
    m->logger_.Infof("Loaded session {}", id);
  }
  return m;
}

// Index and channel change under one lock, so a waiter that saw the old index holds the very
// channel closed here and cannot miss the change. Must be called without mu held, since the mutex
// is not recursive.
void Manager::Changed() {
  base::Chan<base::Unit> old;
  {
    std::lock_guard lock(impl_->mu);
    impl_->index.fetch_add(1);
    old = impl_->changed;
    impl_->changed = base::MakeChan<base::Unit>();
  }
  old.Close().Ignore();
}

base::Result<std::string> Manager::Create(const base::Context& ctx, const CreationSpecification& spec) {
  if (spec.alpha.path.empty() || spec.beta.path.empty()) return base::New("invalid session specification: missing endpoint path");
  if (auto e = Validate(spec.configuration)) return base::Wrap(e, "invalid session configuration");
  if (auto e = ValidateLabels(spec.labels)) return base::Wrap(e, "invalid session labels");
  if (!ValidName(spec.name)) return base::Errorf("invalid session name {}", base::Quote(spec.name));
  SessionState st;
  st.identifier = NewIdentifier();
  st.version = VersionNumber();
  st.creation_time = std::chrono::system_clock::now();
  st.alpha = spec.alpha;
  st.beta = spec.beta;
  st.configuration = spec.configuration;
  st.labels = spec.labels;
  st.name = spec.name;
  st.paused = spec.paused;
  // Runs outside the lock, so a slow connection does not block other requests. On failure nothing
  // has been registered yet.
  auto c = Controller::Create(ctx, logger_.Sublogger(st.identifier.substr(0, 13)), impl_->paths, st);
  if (!c) return c.error();
  (*c)->SetObserver([this] { Changed(); });
  {
    std::lock_guard lock(impl_->mu);
    impl_->sessions[st.identifier] = *c;
    impl_->order.push_back(st.identifier);
  }
  logger_.Infof("Created session {}", st.identifier);
  Changed();
  return st.identifier;
}

// With specifications, the result follows their order, and a single one without a match fails the
// whole selection. An identifier match is tried before a name match. Nothing here removes
// duplicates: a session given by both identifier and name appears twice.
base::Result<std::vector<std::shared_ptr<Controller>>> Manager::Select(const Selection& selection) {
  if (auto e = Validate(selection)) return base::Wrap(e, "invalid selection");
  std::optional<LabelSelector> labels;
  if (!selection.label_selector.empty()) {
    auto l = ParseLabelSelector(selection.label_selector);
    if (!l) return l.error();
    labels = std::move(*l);
  }
  std::lock_guard lock(impl_->mu);
  std::vector<std::shared_ptr<Controller>> out;
  if (!selection.specifications.empty()) {
    for (const auto& spec : selection.specifications) {
      std::shared_ptr<Controller> found;
      if (auto it = impl_->sessions.find(spec); it != impl_->sessions.end()) {
        found = it->second;
      } else {
        // The test for an empty spec keeps it from matching every unnamed session.
        for (const auto& [id, c] : impl_->sessions)
          if (!spec.empty() && c->State().name == spec) found = c;
      }
      if (!found) return base::Errorf("unable to locate requested sessions: no session matches {}", base::Quote(spec));
      out.push_back(found);
    }
    return out;
  }
  for (const auto& id : impl_->order) {
    auto& c = impl_->sessions[id];
    if (labels && !labels->Matches(c->State().labels)) continue;
    out.push_back(c);
  }
  return out;
}

base::Result<Manager::Listing> Manager::List(const base::Context& ctx, const Selection& selection,
                                             uint64_t previous_state_index) {
  if (previous_state_index != 0) {
    for (;;) {
      base::Chan<base::Unit> changed;
      {
        std::lock_guard lock(impl_->mu);
        // Any difference ends the wait, not just a larger index: with the index at 8, a caller
        // passing 7 returns at once and one passing 8 waits. The channel is taken under the same
        // lock, so a change after this check still closes it.
        if (impl_->index.load() != previous_state_index) break;
        changed = impl_->changed;
      }
      bool done = false;
      base::Select(base::OnRecv(changed), base::OnDone(ctx, [&] { done = true; }));
      if (done) return ctx.Err();
    }
  }
  Listing out;
  // Read before the states: a change in between may already show in the sessions but not in the
  // index, so the caller's next List returns at once instead of missing it.
  out.state_index = impl_->index.load();
  auto selected = Select(selection);
  if (!selected) return selected.error();
  for (const auto& c : *selected) out.sessions.push_back(c->State());
  return out;
}

base::Error Manager::Flush(const base::Context& ctx, const Selection& selection) {
  auto selected = Select(selection);
  if (!selected) return selected.error();
  // Every session is asked first, then each answer awaited: the sessions
  // flush in parallel on their own tasks.
  std::vector<base::Error> errs;
  std::vector<base::Chan<base::Error>> replies;
  for (const auto& c : *selected) {
    auto r = c->StartFlush();
    if (!r) errs.push_back(r.error());
    else replies.push_back(*r);
  }
  // Replies are awaited one after another, which costs no more than the slowest, as the flushes
  // already run. Once ctx ends, its error is recorded and the remaining replies are not awaited.
  for (auto& ch : replies) {
    base::Error e;
    base::Select(base::OnRecv(ch, [&](base::Error got) { e = std::move(got); }),
                 base::OnDone(ctx, [&] { e = ctx.Err(); }));
    errs.push_back(e);
    if (ctx.Err()) break;
  }
  return base::Join(std::move(errs));
}

base::Error Manager::Pause(const base::Context& ctx, const Selection& selection) {
  auto selected = Select(selection);
  if (!selected) return selected.error();
  std::vector<base::Error> errs;
  // A failure does not stop the loop; the remaining sessions are still paused.
  for (const auto& c : *selected) errs.push_back(c->Pause());
  Changed();
  return base::Join(std::move(errs));
}

base::Error Manager::Resume(const base::Context& ctx, const Selection& selection) {
  auto selected = Select(selection);
  if (!selected) return selected.error();
  std::vector<base::Error> errs;
  for (const auto& c : *selected) errs.push_back(c->Resume());
  Changed();
  return base::Join(std::move(errs));
}

base::Error Manager::Terminate(const base::Context& ctx, const Selection& selection) {
  auto selected = Select(selection);
  if (!selected) return selected.error();
  std::vector<base::Error> errs;
  for (const auto& c : *selected) {
    std::string id = c->State().identifier;
    {
      // Removed first, so new selections no longer find the session while it ends; selected keeps
      // the controller alive. The lock is released before Terminate, because an observer call from
      // there would lock mu again through Changed.
      std::lock_guard lock(impl_->mu);
      impl_->sessions.erase(id);
      impl_->order.erase(std::remove(impl_->order.begin(), impl_->order.end(), id), impl_->order.end());
    }
    errs.push_back(c->Terminate());
    logger_.Infof("Terminated session {}", id);
  }
  Changed();
  return base::Join(std::move(errs));
}

// Copies the controllers so that Halt runs without the lock, and clears each observer first so
// that halting does not call back into a manager being destroyed. The map is not emptied: an
// explicit Shutdown followed by the destructor calls Halt on the same controllers again.
void Manager::Shutdown() {
  std::vector<std::shared_ptr<Controller>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, c] : impl_->sessions) all.push_back(c);
  }
  for (auto& c : all) {
    c->SetObserver(nullptr);
    c->Halt();
  }
}

}  // namespace syncengine
