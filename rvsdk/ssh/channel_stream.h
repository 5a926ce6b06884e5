// The stream side of an SSH channel: buffers shared between the client's
// I/O task, which moves bytes in and out of libssh, and the tasks that read
// and write the stream. Internal to the SSH client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/net/sys.h"
#include "rvsdk/ssh/client.h"

namespace rvsdk::ssh {

struct IoChannel;

// What a channel stream needs of its client: a nudge of the I/O task.
class ChanOwner {
 public:
  virtual ~ChanOwner() = default;
  // Writes what it can of p into the session itself, on the calling task,
  // when nothing of the channel waits before it; gives how much (0: none,
  // the I/O task takes it from out).
  virtual size_t WriteDirect(struct ChanShared& sh, const char* p, size_t n) {
    (void)sh, (void)p, (void)n;
    return 0;
  }
  // Waits on the session's socket itself for sh's reader, handling what
  // comes, until sh has something for it (or ends); so the answer a reader
  // waits for reaches it with no hand-over from the I/O task. False at once
  // when another reader has the socket: then it waits on sh.cv.
  virtual bool AwaitOnSocket(struct ChanShared& sh) {
    (void)sh;
    return false;
  }
  // Makes the I/O task look at every channel again.
  virtual void Wake() = 0;
  // Runs op on the I/O task (dropped once the client has ended).
  virtual void Post(std::function<void()> op) = 0;
  // Sends a window-change for the shell channel of sh (dropped once ended).
  virtual void Resize(std::shared_ptr<struct ChanShared> sh, int rows, int columns) {
    (void)sh, (void)rows, (void)columns;
  }
};

// Writers wait while this much is queued and not yet taken by the I/O task.
inline constexpr size_t kOutHigh = 1 << 20;
// A channel is not read further while this much of it waits for its reader:
// the SSH window then fills and the peer stops sending.
inline constexpr size_t kInHigh = 2 << 20;
// A reader that found this much waiting is taken to be in a stream: it waits
// for the session task's next batch rather than reading the socket itself.
inline constexpr size_t kBulkHeld = 16 << 10;

// The channels of a client that wait on its server (Client::AwaitingAnswers).
struct AwaitCount {
  std::atomic<int64_t> n{0};
  base::Chan<base::Unit> started = base::MakeChan<base::Unit>(1);
};

// Always held by a shared_ptr: a wake-up on a context's end may still run
// after the wait it was for has returned, and it keeps the state alive.
struct ChanShared : std::enable_shared_from_this<ChanShared> {
  std::mutex mu;  // guards every field below
  std::condition_variable cv;  // readers, openers, Wait: data, the end
  // Writers waiting for room, apart: a reader blocked on the answer is not
  // woken each time the I/O task takes the request off out.
  std::condition_variable room_cv;
  int writers_waiting = 0;
  bool open_done = false;
  base::Error open_err;
  // From the channel, not yet read; bytes before in_off are consumed.
  std::string in;
  size_t in_off = 0;
  bool in_eof = false;
  bool io_paused = false;  // the I/O task stopped reading: in is full
  bool bulk = false;       // the last read found a batch waiting (kBulkHeld)
  // For the channel, not yet taken by the I/O task.
  std::string out;
  bool want_eof = false;
  bool closed = false;         // this side closed the stream
  bool remote_closed = false;  // the peer closed the channel
  base::Error err;             // the connection failed or ended
  std::string err_text;        // a command's standard error
  int exit_status = -1;
  bool shell = false;  // a shell on a pseudo-terminal
  // The session's record of the channel while it is open. Guarded by the
  // owner's session lock, not by mu.
  IoChannel* io = nullptr;
  // While its reader waits on the session's socket: the descriptor that
  // wakes it (an eventfd), else -1. Set and cleared under mu.
  std::atomic<int> poll_wake{-1};
  // How that reader's recent waits on the socket went, for spinning on the
  // next one. Used only by the reader holding the socket.
  base::net::detail::ReadSpin spin;

  // Counts this channel while it waits on the server; none: not counted.
  std::shared_ptr<AwaitCount> awaits;
  std::atomic<bool> awaiting{false};

  // From here the channel waits on the server (opened, or written to).
  void Awaits() {
    if (!awaits || awaiting.exchange(true)) return;
    awaits->n.fetch_add(1);
    (void)awaits->started.TrySend(base::Unit{});
  }
  // Something came from the server on it, or it ended.
  void Answered() {
    if (awaits && awaiting.exchange(false)) awaits->n.fetch_sub(1);
  }

  // A reader has something new to look at: wakes it wherever it waits.
  void Tell();
  // What a reader waits for (mu held).
  bool ReadReady() const { return closed || in_off < in.size() || in_eof || err; }

  void Opened(base::Error e);
  [[nodiscard]] base::Error WaitOpened(const base::Context& ctx);
  void Fail(const base::Error& e);
  void CloseFromUser();
};

class ChannelStream : public Session {
 public:
  ChannelStream(std::shared_ptr<ChanOwner> owner, std::shared_ptr<ChanShared> sh, std::string local,
                std::string remote)
      : owner_(std::move(owner)), sh_(std::move(sh)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~ChannelStream() override;

  base::Result<size_t> Read(char* p, size_t n) override;
  base::Result<size_t> Write(const char* p, size_t n) override;
  using Stream::Write;
  base::Error CloseWrite() override;
  base::Error Close() override;
  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

  base::Result<int> Wait(const base::Context& ctx) override;
  std::string Stderr() const override;
  base::Error WindowChange(int rows, int columns) override;

 private:
  std::shared_ptr<ChanOwner> owner_;
  std::shared_ptr<ChanShared> sh_;
  std::string local_, remote_;
};

}  // namespace rvsdk::ssh
