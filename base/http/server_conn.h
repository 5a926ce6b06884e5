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

#include "base/http/bufreader.h"
#include "base/http/conn_reader.h"
#include "base/http/handler.h"
#include "base/http/parser.h"
#include "base/http/server.h"

namespace base::http {

class ServerConn;

// Shared by the server, its accept loops and its connections' tasks.
struct Server::State {
  HandlerPtr handler;
  std::mutex mu;  // guards everything below but handler
  std::condition_variable cv;
  Context base = Background();
  // Derived from base when serving starts; cancelled by Close.
  Context ctx;
  CancelFunc cancel;
  bool closing = false;
  std::set<net::ListenerPtr> listeners;
  std::map<ServerConn*, std::shared_ptr<ServerConn>> conns;

  // Lock held.
  void StartLocked();
  // Closes listeners and connections (idle ones only unless all).
  void CloseConnsLocked(bool all);
};

// Served on its own task; CloseIf may come from any task.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(std::shared_ptr<Server::State> srv, net::StreamPtr s);
  // Serves requests until the connection ends; runs on the connection's task.
  void Serve();
  // Closes the connection when it waits for the next request (or always).
  void CloseIf(bool all);

 private:
  friend class ResponseWriterImpl;
  // One request; false when the connection is done.
  bool ServeOne();
  void AnswerBadHead(const Error& err, const Head& head);
  Result<RequestPtr> RequestFromHead(Head& head);
  bool RunHandler(ResponseWriter& w, Request& req);
  void Forget();

  std::shared_ptr<Server::State> srv_;
  net::StreamPtr s_;
  std::shared_ptr<ConnReader> cr_;
  BufReader br_;
  std::atomic<bool> idle_{true};
  std::atomic<bool> hijacked_{false};
};

}  // namespace base::http
