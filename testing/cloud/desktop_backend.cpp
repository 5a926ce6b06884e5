/*
 * Each request is recorded first and then answered from one of three places in turn: the queue
 * scripted for its path, the sign-in or token setting, or a plain 404. The setters, the readers
 * and the serving tasks share this state under one mutex. Serve copies its answer out under the
 * lock and writes it afterwards, so a slow or hanging reply blocks no other call.
 */
#include "testing/cloud/desktop_backend.h"

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/io.h"
#include "base/net/listener.h"

namespace testing::cloud {

base::Result<std::unique_ptr<FakeDesktopBackend>> FakeDesktopBackend::Start(const std::string& socket_path) {
  if (auto err = base::fs::MkdirAll(base::fs::DirName(socket_path), 0700)) return err;
  auto l = base::net::ListenUnix(socket_path);
  if (!l) return l.error();
  std::unique_ptr<FakeDesktopBackend> b(new FakeDesktopBackend());
  // The handler keeps this raw pointer; it stays valid when the unique_ptr is moved to the caller,
  // since the object itself does not move.
  FakeDesktopBackend* self = b.get();
  b->server_ = ::testing::httptest::TestServer::Start(
      base::http::MakeHandler([self](base::http::ResponseWriter& w, base::http::Request& r) { self->Serve(w, r); }),
      std::move(*l), true);
  return b;
}

FakeDesktopBackend::~FakeDesktopBackend() { server_.reset(); }

void FakeDesktopBackend::SetLoggedIn(std::string body) {
  std::lock_guard<std::mutex> lk(mu_);
  logged_in_ = std::move(body);
}

void FakeDesktopBackend::SetToken(std::string body) {
  std::lock_guard<std::mutex> lk(mu_);
  token_ = std::move(body);
}

void FakeDesktopBackend::Script(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& q = scripts_[path];
  // Appends, so a second call for the same path extends its queue.
  for (auto& a : answers) q.push_back(std::move(a));
}

std::vector<std::string> FakeDesktopBackend::Paths() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : received_) out.push_back(r.path);
  return out;
}

std::vector<Received> FakeDesktopBackend::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}

void FakeDesktopBackend::Serve(base::http::ResponseWriter& w, base::http::Request& r) {
  Received got;
  got.method = r.method;
  got.path = r.url.path;
  got.header = r.header;
  // Read before locking; a failed read leaves the recorded body empty.
  if (auto body = base::ReadAll(*r.body)) got.body = *body;
  Answer a{.status = 404, .body = "404 page not found\n", .content_type = "text/plain; charset=utf-8"};
  {
    std::lock_guard<std::mutex> lk(mu_);
    received_.push_back(got);
    auto it = scripts_.find(got.path);
    // Scripts match any method. With two answers queued for /registry/token and a token set, the
    // third GET gets the token.
    if (it != scripts_.end() && !it->second.empty()) {
      a = std::move(it->second.front());
      it->second.pop_front();
    } else if (got.method == "GET" && got.path == "/registry/is-logged-in") {
      a = Answer{.body = logged_in_, .content_type = "text/plain; charset=utf-8"};
    } else if (got.method == "GET" && got.path == "/registry/token" && !token_.empty()) {
      a = Answer{.body = token_};
    }
  }
  // Holds the request open until its context is done, then returns without writing an answer.
  if (a.hang) {
    (void)r.ctx.Done().Recv();
    return;
  }
  if (!a.content_type.empty()) w.Header().Set("Content-Type", a.content_type);
  for (const auto& [k, v] : a.headers) w.Header().Add(k, v);
  w.WriteHeader(a.status);
  if (!a.body.empty()) (void)w.Write(a.body);
}

}  // namespace testing::cloud
