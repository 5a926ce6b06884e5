// ConnReader: the server's reader of one connection. While a handler runs
// after the request body is consumed, the connection is watched for the
// client going away: a socket by the process's one hang-up watcher (no task,
// no byte taken), any other stream by a background read whose result the
// next foreground read takes over, so no byte (a pipelined request) is lost.
// A client that only shut its sending half has not gone: its answer is
// still written.
//
// Used by the connection's task; StartBackgroundRead's read and on_gone run
// on other tasks, and mu_ orders them.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/bound_call.h"
#include "base/net/stream.h"

namespace base::http {

class ConnReader : public Reader, public std::enable_shared_from_this<ConnReader> {
 public:
  explicit ConnReader(net::StreamPtr s) : s_(std::move(s)) {}

  // Waits for a background read in flight, then serves its bytes or error
  // before reading the connection again.
  Result<size_t> Read(char* p, size_t n) override;
  // As Read; with nothing held, one read of the stream into the pieces.
  Result<size_t> ReadV(const std::span<char>* parts, size_t n) override;

  // Starts one read on a task of its own (unless one is in flight or its
  // result is held). When it ends with an error, on_gone runs, unless
  // Disarm came first; the end of the stream is held for the next read
  // without it. A result already held with an error runs on_gone at once.
  // A bound call: a request's watch makes no function object.
  void StartBackgroundRead(BoundCall on_gone);
  // The answer has begun to stream: from now on the client's end of
  // sending is its close too (a client that ends a stream closes its
  // connection, and over TCP that is all this side sees), unless it
  // had already shut its sending half, or sent more, before. on_gone is the
  // request's hook, as given to StartBackgroundRead; while the request's
  // body is still being read, the watch its end starts counts the close.
  void WatchPeerClose(const BoundCall& on_gone);
  // Drops the on_gone hook of the current background read.
  void Disarm();
  // Once a request is over, when its on_gone is harmless late (a cancel of
  // its ended context): drops the background read's on_gone, while a
  // socket's watch keeps it until the next request's watch or the stream's
  // next watch replaces it, so the watch is not taken apart just to be
  // armed again. Returns Empty(), under the same lock.
  bool EndRequest();
  // Waits until no background read is in flight.
  void WaitIdle();
  // Nothing held and no background read in flight: the next byte is the
  // stream's own.
  bool Empty();
  // The most reads of the stream from now on before Read answers
  // ErrWouldWait() (negative: no limit): a head gathered on a task woken
  // for bytes takes what came and never waits for the rest. The
  // connection's task only.
  void LimitReads(int n) { reads_left_ = n; }

 private:
  bool EmptyLocked() const;  // mu_ held
  // WatchPeerClose's work on an armed watch; mu_ held.
  void ArmPeerCloseLocked(const BoundCall& on_gone);

  net::StreamPtr s_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool inflight_ = false;
  bool watching_ = false;  // the stream's hang-up watch is armed
  bool watchable_ = false;  // a hang-up watch was taken before
  std::string held_;
  size_t held_pos_ = 0;
  Error held_err_;
  BoundCall gone_;  // the background read's on_gone
  int reads_left_ = -1;  // the connection's task's alone
  bool close_counts_ = false;  // WatchPeerClose: a background read's end runs gone
  bool request_watch_ = false;  // StartBackgroundRead came for the request under way
  bool streams_ = false;  // WatchPeerClose came for the request under way
};

// Read found nothing it may take without waiting (LimitReads).
const Error& ErrWouldWait();

}  // namespace base::http
