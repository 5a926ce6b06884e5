// FakeDesktopBackend: a stand-in for the Velkor desktop product's backend,
// an HTTP server on a unix socket at the path the product uses under a
// (temporary) home folder. It answers the sign-in question and the token
// question with scripted bodies and records what arrived.
//
//   auto b = testing::cloud::FakeDesktopBackend::Start(home + kSocketPath);
//   (*b)->SetLoggedIn("True");
//   (*b)->SetToken("\"" + jwt + "\"");
//   EXPECT_EQ((*b)->Paths(), (std::vector<std::string>{"/registry/is-logged-in", ...}));
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/httptest/testserver.h"
#include "testing/cloud/cloud.h"

namespace testing::cloud {

// Safe for concurrent use; answers on the server's tasks.
class FakeDesktopBackend {
 public:
  // Listens on a unix socket at socket_path, creating its folders.
  [[nodiscard]] static base::Result<std::unique_ptr<FakeDesktopBackend>> Start(const std::string& socket_path);
  ~FakeDesktopBackend();

  // GET /registry/is-logged-in answers 200 with body (default "false").
  void SetLoggedIn(std::string body);
  // GET /registry/token answers 200 with body, a JSON text (default none:
  // 404).
  void SetToken(std::string body);
  // Answers for path, used in order before the settings above.
  void Script(const std::string& path, std::vector<Answer> answers);

  // The paths requested, oldest first, and every request as it arrived.
  std::vector<std::string> Paths() const;
  std::vector<Received> Requests() const;

 private:
  FakeDesktopBackend() = default;
  void Serve(base::http::ResponseWriter& w, base::http::Request& r);

  mutable std::mutex mu_;  // guards everything below
  std::string logged_in_ = "false";
  std::string token_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::vector<Received> received_;
  std::unique_ptr<::testing::httptest::TestServer> server_;  // last: stopped first
};

}  // namespace testing::cloud
