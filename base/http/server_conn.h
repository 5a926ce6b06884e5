// One server connection: reads requests one after another, runs the handler
// for each and writes its answer, until either side ends the connection or
// the handler takes it over. Internal to the server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/http/bufreader.h"
#include "base/http/conn_reader.h"
#include "base/http/handler.h"
#include "base/http/parser.h"
#include "base/http/response_writer.h"
#include "base/http/server.h"

namespace base::http {

class ServerConn;

// Shared by the server, its accept loops and its connections' tasks.
struct Server::State : std::enable_shared_from_this<Server::State> {
  HandlerPtr handler;
  std::mutex mu;  // guards everything below but handler
  std::condition_variable cv;
  Context base = Background();
  // Set before serving starts, then only read.
  std::function<Error(const net::Stream&)> conn_check;
  // Derived from base when serving starts; cancelled by Close.
  Context ctx;
  CancelFunc cancel;
  // Also read without the lock by connections between requests.
  std::atomic<bool> closing{false};
  std::set<net::ListenerPtr> listeners;
  std::map<ServerConn*, std::shared_ptr<ServerConn>> conns;
  Duration idle_timeout{0};  // 0: idle connections are kept
  Duration header_timeout{Server::kDefaultHeaderTimeout};  // 0: no limit
  bool sweep_scheduled = false;

  // Lock held.
  void StartLocked();
  // Closes listeners and connections (idle ones only unless all). Returns
  // the parked connections it took, for the caller to End() once it has
  // released the lock.
  [[nodiscard]] std::vector<std::shared_ptr<ServerConn>> CloseConnsLocked(bool all);
  // One sweep of idle connections at a time, while a time-out is set.
  void ScheduleSweepLocked();
  // Closes connections idle past the idle time-out, or whose head is not
  // whole within the header time-out; runs on the timer task.
  void Sweep();
};

// Served on a task while a request is under way. Before its first request,
// between requests and while a head is partly in, a connection parks on the
// shared watcher and holds no task: the watcher starts one again when bytes
// arrive or the client hangs up. CloseIf, CloseIfIdleSince, CloseIfHeadSince
// and End may come from any task; the parked flag decides who takes a
// parked connection.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(std::shared_ptr<Server::State> srv, net::StreamPtr s);
  // A new connection: parks it until its first bytes come, or hands it to
  // the serving pool; runs on the accepting task, and fails when the pool
  // takes no new work (the caller then ends the connection).
  [[nodiscard]] Error Start();
  // Serves requests until the connection ends or parks; runs on a task.
  void Serve();
  // Closes the connection when it waits for the next request (or always).
  // True when it was parked and is now the caller's to End(), after the
  // server's lock is released.
  [[nodiscard]] bool CloseIf(bool all);
  // As CloseIf for a connection idle since before cutoff.
  [[nodiscard]] bool CloseIfIdleSince(MonoTime cutoff);
  // As CloseIf(true) for a connection whose head has been on its way since
  // before cutoff.
  [[nodiscard]] bool CloseIfHeadSince(MonoTime cutoff);
  bool idle() const { return idle_; }
  // Closes the connection and forgets it; for the one holding it.
  void End();

 private:
  friend class ResponseWriterImpl;
  enum class Next { kEnd, kAgain, kIdle, kHead };
  // One request: whether the connection ends, has bytes for the next one,
  // waits idle, or waits for the rest of a head.
  Next ServeOne();
  // Parks an idle connection, or one whose head is partly in (head); false
  // when it goes on on this task.
  bool Park(bool head = false);
  // The watcher saw bytes or a hang-up on a parked connection.
  static void Wake(const std::shared_ptr<ServerConn>& c);
  // The answer of the request under way streams (ResponseWriterImpl).
  static void OnStream(void* self);
  void AnswerBadHead(const Error& err, const Head& head);
  Result<RequestPtr> RequestFromHead(Head& head);
  bool RunHandler(ResponseWriter& w, Request& req);
  // The answer to a request of a refused connection.
  bool Refuse(ResponseWriterImpl& w);
  void Forget();

  std::shared_ptr<Server::State> srv_;
  // The connection's own context under the server's, so a request's
  // context registers with the connection's, not with one context shared
  // by every connection. Set by the first request's task.
  Context ctx_;
  CancelFunc end_ctx_;
  // The server's check refused the connection: every request gets a 403.
  Error refused_;
  net::StreamPtr s_;
  std::shared_ptr<ConnReader> cr_;
  BufReader br_;
  // One parser for the connection's requests; with head_ it holds a head
  // that is partly in while the connection waits for the rest.
  std::unique_ptr<Parser> parser_;
  Head head_;
  bool head_started_ = false;
  // Reads the next head may make before it parks (ConnReader::LimitReads):
  // one after a wake for bytes, none when they are already buffered.
  int head_reads_ = 1;
  // The request's body failed by the client's fault (bad framing, cut
  // short): the handler's server error is answered 400.
  std::atomic<bool> body_fault_{false};
  const Context* req_ctx_ = nullptr;  // the request's under way, for OnStream
  AnswerBuffers bufs_;  // the answers', by the serving task
  // The requests' trailer, made again only while a past request's is held.
  std::shared_ptr<Header> trailer_;
  std::atomic<bool> idle_{true};
  std::atomic<bool> hijacked_{false};
  std::atomic<bool> parked_{false};  // waits on the watcher, no task serves it
  // When the last answer went out (steady clock ticks), for the idle sweep.
  std::atomic<MonoTime::rep> idle_since_;
  // Since when the head under way is on its way (accept, or the first bytes
  // of a kept connection's); 0 when none is.
  std::atomic<MonoTime::rep> head_since_;
  // Read by the task that parks and the wake that follows, in turn.
  MonoTime answered_{};
  bool hot_ = false;  // the last request followed its answer closely
  bool watchable_ = true;  // the stream can wait on the watcher; the task's own
  // No request has been handed to the serving pool yet: the first counts as
  // new work (SetTaskLimit), the later ones continue it.
  bool fresh_ = true;
};

}  // namespace base::http
