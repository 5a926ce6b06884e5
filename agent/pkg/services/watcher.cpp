/*
 * Watches a folder of service files and sends its configuration whenever the content changes. One
 * task reads inotify and turns events into small bit sets; a second one waits for a short quiet
 * spell, reads the whole folder again and sends the result if it differs from the last one sent.
 * Closing done_ ends the second task, which then stops the first and closes the outgoing channels.
 * The inotify watch is set before either task starts, so changes made during the first read are
 * not missed.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "agent/pkg/services/directory.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/task.h"

namespace agent::services {

namespace {

// What an event did, as bits; a creation alone waits longer, since a
// write usually follows it at once.
enum Op : uint32_t { kCreate = 1, kWrite = 2, kRemove = 4, kRename = 8, kChmod = 16 };

// Several bits may be set at once, and 0 means the event is of no interest. A file moved into the
// folder counts as created. A queue overflow counts as a write: events were lost, and a fresh read
// of the folder makes up for them.
uint32_t OpOf(uint32_t mask) {
  uint32_t op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= kCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_Q_OVERFLOW)) op |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF | IN_IGNORED)) op |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op |= kRename;
  if (mask & IN_ATTRIB) op |= kChmod;
  return op;
}

bool SameConfig(const Config& a, const Config& b) { return a == b; }

// The folder's inotify descriptor read on a task of its own; its events
// and errors come out on two channels until Stop.
// Stop is for the one owner; the channels may be read by any task.
class FsWatcher {
 public:
  static base::Result<std::unique_ptr<FsWatcher>> New() {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return base::fs::NewPathError("inotify_init1", "", errno);
    // poll waits without a time limit, so Stop needs a descriptor of its own to wake it.
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      // Saved first, as close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::fs::NewPathError("eventfd", "", e);
    }
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<FsWatcher>(new FsWatcher(fd, wake));
  }

  ~FsWatcher() { Stop(); }

  base::Error Add(const std::string& path) {
    // IN_ONLYDIR makes the call fail when the path is not a folder.
    if (::inotify_add_watch(fd_, path.c_str(),
                            IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
      return base::fs::NewPathError("inotify_add_watch", path, errno);
    return base::Error();
  }

  void Start() {
    // The task uses this object by plain pointer, so the object must outlive it; Stop waits for
    // that.
    reader_ = base::Go([this] { Read(); }, "services-inotify");
  }

  base::Chan<uint32_t> Events() const { return events_; }
  base::Chan<base::Error> Errors() const { return errors_; }

  // Ends the reader and closes the descriptors and the channels.
  void Stop() {
    // A negative descriptor marks a finished Stop, so the destructor does nothing after an
    // explicit one.
    if (fd_ < 0) return;
    // The reader may be blocked in a send or in poll. Closing stop_ frees it from the first and
    // the write to wake_ from the second, so both are needed.
    stop_.Close().Ignore();
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The descriptors may be closed only after the reader has ended, or it could poll a number
    // already reused for something else.
    reader_.Wait();
    ::close(fd_);
    ::close(wake_);
    fd_ = wake_ = -1;
    events_.Close().Ignore();
    errors_.Close().Ignore();
  }

 private:
  FsWatcher(int fd, int wake) : fd_(fd), wake_(wake) {}

  template <typename T>
  bool Deliver(const base::Chan<T>& ch, T v) {
    bool sent = false;
    base::Select(base::OnSend(ch, std::move(v), [&](base::Error e) { sent = !e; }),
                 base::OnRecv(stop_, [](std::optional<base::Unit>) {}));
    // False when Stop came first or the send failed; the reader then ends.
    return sent;
  }

  void Read() {
    // The buffer is read through inotify_event pointers and so needs that type's alignment.
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        if (!Deliver(errors_, base::fs::NewPathError("poll", "", errno))) return;
        continue;
      }
      // Checked before reading, so events still queued at Stop are dropped.
      if (p[1].revents) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (!Deliver(errors_, base::fs::NewPathError("read", "inotify", errno))) return;
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Records vary in length: a fixed header followed by len bytes of name. The name isn't
        // used, as any event leads to a read of the whole folder.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (uint32_t op = OpOf(ev->mask); op && !Deliver(events_, op)) return;
      }
    }
  }

  int fd_;
  int wake_;
  base::Task reader_;
  // Nothing is sent here; closing it is the signal.
  base::Chan<base::Unit> stop_ = base::MakeChan<base::Unit>();
  base::Chan<uint32_t> events_ = base::MakeChan<uint32_t>();
  base::Chan<base::Error> errors_ = base::MakeChan<base::Error>();
};

class DirectoryWatcher final : public ConfigWatcher {
 public:
  DirectoryWatcher(Directory dir, std::unique_ptr<FsWatcher> fs) : dir_(std::move(dir)), fs_(std::move(fs)) {}

  void Start(const std::shared_ptr<DirectoryWatcher>& self) {
    fs_->Start();
    // The task holds a reference to the watcher, so dropping the caller's pointer doesn't end the
    // watch. Close does.
    base::Go([self] { self->Watch(); }, "services-watch");
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (isDone_) return;
      isDone_ = true;
    }
    // Closed, not sent on: the task may be busy reading the folder, and
    // Close must not wait for it.
    done_.Close().Ignore();
  }

  base::Chan<Config> Configs() override { return configs_; }
  base::Chan<base::Error> Errors() override { return errors_; }

 private:
  // Sends v on ch unless Close comes first; false when it did.
  template <typename T>
  bool Deliver(const base::Chan<T>& ch, T v) {
    bool closed = false;
    base::Select(base::OnSend(ch, std::move(v), [](base::Error) {}),
                 base::OnRecv(done_, [&](std::optional<base::Unit>) { closed = true; }));
    return !closed;
  }

  void Watch() {
    Loop();
    // The reader is stopped before the outgoing channels close, and their closing tells receivers
    // that the watch is over.
    fs_->Stop();
    configs_.Close().Ignore();
    errors_.Close().Ignore();
    done_.Close().Ignore();
  }

  void Loop() {
    Config last;
    if (auto cfg = dir_.ReadConfig()) {
      if (!Deliver(configs_, *cfg)) return;
      last = std::move(*cfg);
    } else {
      // A failed first read sends the error and then an empty configuration, so a receiver gets a
      // starting value in either case. last is empty too, so a later read that finds nothing sends
      // nothing more.
      if (!Deliver(errors_, cfg.error()) || !Deliver(configs_, Config{})) return;
    }
    std::unique_ptr<base::Timer> timer;
    base::Chan<uint32_t> events = fs_->Events();
    base::Chan<base::Error> fsErrors = fs_->Errors();
    for (;;) {
      bool stop = false, reread = false;
      // With no timer running this is an empty Chan, and the select relies on that case staying
      // quiet.
      base::Chan<base::Time> fired = timer ? timer->C() : base::Chan<base::Time>();
      std::optional<base::Error> toSend;
      base::Select(
          base::OnRecv(done_, [&](std::optional<base::Unit>) { stop = true; }),
          base::OnRecv(fsErrors,
                       [&](std::optional<base::Error> e) {
                         if (e) {
                           toSend = *e;
                           return;
                         }
                         // A closed channel would be ready on every pass, so it is swapped for an
                         // empty one and the error goes out once.
                         fsErrors = {};
                         toSend = base::New("filesystem watcher closed error channel unexpectedly");
                       }),
          base::OnRecv(events,
                       [&](std::optional<uint32_t> op) {
                         if (!op) {
                           events = {};
                           toSend = base::New("filesystem watcher closed events channel unexpectedly");
                           return;
                         }
                         auto delay = *op == kCreate ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1);
                         // Each event replaces the timer, so a burst leads to one read after its
                         // last event. A creation at 0 ms sets the read for 100 ms; a write at 5
                         // ms moves it to about 6 ms.
                         if (timer) timer->Stop();
                         timer = base::RealClock().NewTimer(delay);
                       }),
          base::OnRecv(fired, [&](std::optional<base::Time>) {
            timer.reset();
            reread = true;
          }));
      if (stop) return;
      if (toSend && !Deliver(errors_, *toSend)) return;
      if (!reread) continue;
      auto cfg = dir_.ReadConfig();
      if (!cfg) {
        if (!Deliver(errors_, cfg.error())) return;
        // last is kept, so once the folder can be read again only a real difference is sent.
        continue;
      }
      // A change of mode or a rewrite with the same content ends here.
      if (SameConfig(*cfg, last)) continue;
      if (!Deliver(configs_, *cfg)) return;
      last = std::move(*cfg);
    }
  }

  const Directory dir_;
  std::unique_ptr<FsWatcher> fs_;  // used by the watch task only, after Start
  base::Chan<Config> configs_ = base::MakeChan<Config>();
  base::Chan<base::Error> errors_ = base::MakeChan<base::Error>();
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>();
  std::mutex mu_;  // guards isDone_
  bool isDone_ = false;
};

}  // namespace

base::Result<std::shared_ptr<ConfigWatcher>> NewDirectoryWatcher(const Directory& dir) {
  auto fs = FsWatcher::New();
  if (!fs) return fs.error();
  // Has to come before Start, whose task reads the folder at once: a change between that read and
  // a later watch would go unseen.
  if (base::Error err = (*fs)->Add(dir.Path())) return err;
  auto w = std::make_shared<DirectoryWatcher>(dir, std::move(*fs));
  w->Start(w);
  return std::shared_ptr<ConfigWatcher>(w);
}

}  // namespace agent::services
