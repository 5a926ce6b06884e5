// Helpers of this folder's tests: a next handler that records what reached
// it and answers as scripted, a way to serve one request through a
// middleware into a ResponseRecorder, and a fixture with the stand-in
// engine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pkg/lease/routing.h"
#include "agent/pkg/velkor/middleware.h"
#include "base/task.h"
#include "testing/engineserver/engine.h"
#include "testing/engineserver/server.h"
#include "testing/httptest/recorder.h"

namespace agent::velkor::testkit {

struct Reached {
  std::string method;
  std::string target;  // path and query
  std::string body;
  base::http::Header header;
  bool internal = false;
};

// The next handler: records each request and answers status and body.
class RecordingNext {
 public:
  RecordingNext(int status = 200, std::string body = "", base::http::Header header = {})
      : status_(status), body_(std::move(body)), header_(std::move(header)) {}

  HandlerPtr Handler() {
    return base::http::MakeHandler([this](base::http::ResponseWriter& w, base::http::Request& r) {
      Reached got;
      got.method = r.method;
      got.target = r.url.RequestURI();
      if (r.body) {
        auto all = base::ReadAll(*r.body);
        if (all) got.body = *all;
      }
      got.header = r.header;
      got.internal = lease::IsInternalCall(r.ctx);
      {
        std::lock_guard lk(mu_);
        reached_.push_back(std::move(got));
      }
      for (const auto& f : header_.fields()) w.Header().SetValues(f.key, f.values);
      w.WriteHeader(status_);
      if (!body_.empty()) (void)w.Write(body_);
    });
  }

  std::vector<Reached> reached() const {
    std::lock_guard lk(mu_);
    return reached_;
  }

 private:
  int status_;
  std::string body_;
  base::http::Header header_;
  mutable std::mutex mu_;  // guards reached_
  std::vector<Reached> reached_;
};

struct Served {
  int status = 0;
  std::string body;
  base::http::Header header;
};

// Serves one request through h as the HTTP server would hand it over.
inline Served ServeOne(const HandlerPtr& h, const std::string& method, const std::string& target,
                       const std::string& body = "", const base::http::Header& header = {},
                       base::Context ctx = base::Context()) {
  base::http::Request r;
  r.method = method;
  r.url = *base::http::ParseRequestTarget(target);
  r.body = base::http::StringBody(body);
  r.content_length = static_cast<int64_t>(body.size());
  r.header = header;
  if (!body.empty()) r.header.Set("Content-Length", std::to_string(body.size()));
  r.ctx = ctx;
  ::testing::httptest::ResponseRecorder rec;
  h->ServeHTTP(rec, r);
  return {rec.status(), rec.body(), rec.sent_header()};
}

// Waits (up to a minute) until the port forwarding's sync task has listed
// the engine's containers: its event stream is then in place, so no start
// or death is missed. False when it never did.
inline bool WaitForPortSync(const ::testing::engineserver::Server& engine) {
  for (int i = 0; i < 6000; ++i) {
    if (!engine.RequestsTo("/containers/json").empty()) return true;
    base::Sleep(base::Background(), std::chrono::milliseconds(10)).Ignore();
  }
  return false;
}

// A fixture whose SetUp starts the stand-in engine on a unix socket; one
// that derives calls it first and stops on its failure.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ::testing::engineserver::Server::StartUnix();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    engine_srv_ = std::move(*s);
    engine_ = ::testing::engineserver::Engine::Install(*engine_srv_);
  }

  std::unique_ptr<::testing::engineserver::Server> engine_srv_;
  std::shared_ptr<::testing::engineserver::Engine> engine_;
};

}  // namespace agent::velkor::testkit
