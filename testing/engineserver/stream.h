// Streamed answers of the test engine server: a route whose answer the
// test writes chunk by chunk (an event stream, progress messages, logs) and
// ends when it likes; each request to the route is one StreamedAnswer.
//
//   auto route = srv->Stream("GET", "/events", engineserver::JSON(200, ""));
//   ... start the client ...
//   auto a = route->Next();                 // the request has arrived
//   (*a)->Write(R"({"Type":"container"})" "\n");
//   (*a)->End();                            // or wait for (*a)->Done()
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/http/handler.h"
#include "testing/engineserver/answer.h"
#include "testing/engineserver/recorder.h"

namespace testing::engineserver {

class StreamedAnswer {
 public:
  // For the server: an answer written on w, which must stay valid until
  // Serve returns.
  StreamedAnswer(RecordedRequest request, base::http::ResponseWriter* w);

  const RecordedRequest& request() const { return request_; }
  // Sends chunk to the client at once, as one chunk of the body. Fails once
  // the answer is over (End, or the client went away).
  [[nodiscard]] base::Error Write(std::string_view chunk);
  // Ends the body. Safe to call more than once.
  void End();
  // Closed once the answer is over: after End, or when the client closed
  // its connection (or the server closed).
  base::Chan<base::Unit> Done() const { return done_; }

  // For the server: waits until the answer is over, then lets go of the
  // writer.
  void Serve(const base::Context& request_ctx);

 private:
  RecordedRequest request_;
  std::mutex mu_;
  base::http::ResponseWriter* w_;
  bool over_ = false;
  base::Chan<base::Unit> end_ = base::MakeChan<base::Unit>();
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>();
};

class StreamRoute {
 public:
  explicit StreamRoute(Answer head) : head_(std::move(head)) {}

  // The answer to the next request on this route, once its status and
  // header have been sent. Fails when none comes within timeout.
  [[nodiscard]] base::Result<std::shared_ptr<StreamedAnswer>> Next(base::Duration timeout = std::chrono::seconds(10));

  // For the server.
  void Serve(base::http::ResponseWriter& w, base::http::Request& r, const RecordedRequest& rec);

 private:
  Answer head_;  // status, header and a first part of the body
  base::Chan<std::shared_ptr<StreamedAnswer>> arrived_ = base::MakeChan<std::shared_ptr<StreamedAnswer>>(64);
};

}  // namespace testing::engineserver
