#include "testing/engineserver/engine.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/http/client.h"
#include "base/net/dial.h"
#include "base/url/escape.h"

namespace testing::engineserver {
namespace {

class FakeEngineTest : public ::testing::TestWithParam<bool> {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests use srv_ and engine_
  // without checking them.
  void SetUp() override {
    auto s = GetParam() ? Server::StartUnix() : Server::StartTCP();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    engine_ = Engine::Install(*srv_);
    base::http::TransportOptions o;
    if (srv_->unix_socket()) {
      std::string path = srv_->Address();
      // The two string arguments are ignored: every connection goes to the socket path, so the
      // host "engine" in the URLs is never looked up.
      o.dial = [path](const base::Context& ctx, const std::string&, const std::string&) {
        return base::net::DialUnix(ctx, path);
      };
    }
    client_ = base::http::Client(std::make_shared<base::http::Transport>(std::move(o)));
  }

  // Returns the status and the whole body. When no answer comes, the status is 0 and the string
  // holds the error, so a check against an expected status fails.
  std::pair<int, std::string> Call(const std::string& method, const std::string& target, std::string body = "") {
    std::string url = (srv_->unix_socket() ? "http://engine" : "http://" + srv_->Address()) + target;
    auto req = base::http::NewRequest(base::Background(), method, url,
                                      body.empty() ? nullptr : base::http::StringBody(std::move(body)));
    if (!req) return {0, req.error().Message()};
    auto resp = client_.Do(*req);
    if (!resp) return {0, resp.error().Message()};
    auto all = base::ReadAll(*(*resp)->body);
    (*resp)->body->Close().Ignore();
    return {(*resp)->status, all ? *all : ""};
  }

  std::unique_ptr<Server> srv_;
  std::shared_ptr<Engine> engine_;
  base::http::Client client_;
};

// The parameter picks the listener in SetUp: true for the Unix socket, false for TCP.
INSTANTIATE_TEST_SUITE_P(Listeners, FakeEngineTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unix" : "TCP"; });

TEST_P(FakeEngineTest, ContainersGoThroughTheirLifecycle) {
  auto [st, created] = Call("POST", "/v1.44/containers/create?name=db", R"({"Image":"redis:7","Labels":{"a":"b"}})");
  ASSERT_EQ(st, 201) << created;
  auto cs = engine_->Containers();
  ASSERT_EQ(cs.size(), 1u);
  std::string id = cs[0].id;
  EXPECT_EQ(cs[0].labels.at("a"), "b");

  // Order matters, as each status follows from the state left by the steps before: a second start
  // changes nothing (304), a running container is not removed without force (409), and a stopped
  // one cannot be killed (409). The six-character id prefix must find the same container as its
  // name.
  struct Step {
    std::string method, target;
    int status;
  } steps[] = {
      {"POST", "/containers/db/start", 204},     {"POST", "/containers/db/start", 304},
      {"GET", "/containers/" + id.substr(0, 6) + "/json", 200},
      {"DELETE", "/containers/db", 409},         {"POST", "/containers/db/stop", 204},
      {"POST", "/containers/db/kill", 409},      {"POST", "/containers/db/start", 204},
      {"DELETE", "/containers/db?force=1", 204}, {"GET", "/containers/db/json", 404},
  };
  for (const auto& s : steps) EXPECT_EQ(Call(s.method, s.target).first, s.status) << s.method << " " << s.target;
}

TEST_P(FakeEngineTest, ListsFilterByLabelAndStatus) {
  engine_->AddContainer({.image = "a", .labels = {{"k", "1"}}, .state = "running"});
  engine_->AddContainer({.image = "b", .labels = {{"k", "2"}}, .state = "exited"});
  // Without all=1 the exited container must stay out of the list.
  EXPECT_EQ(Call("GET", "/containers/json").second.find("\"Image\":\"b\""), std::string::npos);
  auto all = Call("GET", "/containers/json?all=1").second;
  EXPECT_NE(all.find("\"Image\":\"b\""), std::string::npos);
  // The filter is {"label":{"k=2":true}} percent-encoded. It still needs all=1, since the
  // container it picks has exited.
  auto k2 = Call("GET", "/containers/json?all=1&filters=%7B%22label%22%3A%7B%22k%3D2%22%3Atrue%7D%7D").second;
  EXPECT_NE(k2.find("\"Image\":\"b\""), std::string::npos);
  EXPECT_EQ(k2.find("\"Image\":\"a\""), std::string::npos);
}

TEST_P(FakeEngineTest, PullsFailAsScriptedAndLoadsAreCounted) {
  engine_->FailPull("missing", 404);
  EXPECT_EQ(Call("POST", "/images/create?fromImage=missing").first, 404);
  EXPECT_EQ(Call("POST", "/images/create?fromImage=alpine&tag=3").first, 200);
  EXPECT_EQ(Call("POST", "/images/load", std::string(100000, 'x')).first, 200);
  EXPECT_EQ(engine_->LoadedBytes(), 100000);
  // The load is consumed as a stream, so its record keeps no body; the bytes show only in
  // LoadedBytes.
  EXPECT_EQ(srv_->RequestsTo("/images/load").at(0).body, "");
}

TEST_P(FakeEngineTest, EventsStreamWhatHappensFromNowOn) {
  engine_->AddContainer({.name = "before", .image = "x"});
  std::string url = (srv_->unix_socket() ? "http://engine" : "http://" + srv_->Address()) + "/v1.44/events";
  // Bounded, so that a lost event fails the test instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto resp = client_.Get(ctx, url);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_EQ((*resp)->status, 200);
  engine_->AddContainer({.name = "after", .image = "redis:7"});
  std::string got;
  char buf[512];
  // A read may bring only part of a line, so the pieces are joined until a newline has come.
  while (got.find('\n') == std::string::npos) {
    auto n = (*resp)->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got.append(buf, *n);
  }
  EXPECT_NE(got.find(R"("Action":"create")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("name":"after")"), std::string::npos) << got;
  EXPECT_EQ(got.find("before"), std::string::npos) << got;
  cancel();
  (*resp)->body->Close().Ignore();
}

TEST_P(FakeEngineTest, EventsKeepToTheirFiltersAndListsTellAge) {
  std::string url = (srv_->unix_socket() ? "http://engine" : "http://" + srv_->Address()) + "/v1.44/events?filters=" +
                    base::url::QueryEscape(R"({"label":{"app":true},"type":{"container":true},"event":{"start":true}})");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto resp = client_.Get(ctx, url);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // Each of these calls makes a create and then a start event. Only the last of the four passes
  // all three filters: the label filter names just the key "app", which the value "1" does not
  // hinder.
  engine_->AddContainer({.name = "plain", .image = "x", .state = "running"});
  engine_->AddContainer({.name = "labelled", .image = "x", .labels = {{"app", "1"}}, .state = "running", .created = 42});
  std::string got;
  char buf[512];
  while (got.find('\n') == std::string::npos) {
    auto n = (*resp)->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got.append(buf, *n);
  }
  // The create events and the unlabelled container's start were left out.
  EXPECT_EQ(got.find("plain"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("Action":"start")"), std::string::npos) << got;
  EXPECT_NE(got.find("labelled"), std::string::npos) << got;
  cancel();
  (*resp)->body->Close().Ignore();

  // Since a time: what happened from then on comes first.
  const std::string since = std::to_string(std::time(nullptr) - 30);
  // The first context was cancelled above, so this stream needs its own. Going 30 seconds back
  // takes in the containers just added, and without filters the first line is the create of
  // "plain".
  auto again = client_.Get(ctx = base::WithTimeout(base::Background(), std::chrono::seconds(60)).first,
                           (srv_->unix_socket() ? "http://engine" : "http://" + srv_->Address()) +
                               "/v1.44/events?since=" + since);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // A newline left from the first stream would end the loop below before it read anything.
  got.clear();
  while (got.find('\n') == std::string::npos) {
    auto n = (*again)->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got.append(buf, *n);
  }
  EXPECT_NE(got.find(R"("Action":"create")"), std::string::npos) << got;
  EXPECT_NE(got.find("plain"), std::string::npos) << got;
  (*again)->body->Close().Ignore();

  auto [st, list] = Call("GET", "/v1.44/containers/json?all=1");
  ASSERT_EQ(st, 200);
  // The creation time given to AddContainer is kept; 0 would have meant the time of the call.
  EXPECT_NE(list.find(R"("Created":42)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("Status":"Up Less than a second")"), std::string::npos) << list;
}

}  // namespace
}  // namespace testing::engineserver
