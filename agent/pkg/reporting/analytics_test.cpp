/*
 * Drives the public report functions against a real HTTP server on the loopback interface and
 * compares what arrived, and what was logged, with what is expected. The fixture gives each of its
 * tests a server and a recording logger of its own and points the process's client at that server.
 * The sending queue is shared and lives on between tests, so the tests that expect requests flush
 * before they look at results, and the test that stops the queue has to run after them.
 */
#include "agent/pkg/reporting/analytics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/version/version.h"
#include "base/http/server.h"
#include "base/json/codec.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "testing/support/eventually.h"

namespace agent::reporting {
namespace {

using base::json::Value;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

struct Received {
  std::string method, path, query, content_type;
  Value body;
};

// A loopback stand-in for the analytics service.
class FakeService {
 public:
  FakeService() {
    // A request is counted, waits at the gate, is recorded and then answered, so a held request
    // shows up in Arrived() but not yet in Received_().
    server_ = std::make_unique<base::http::Server>([this](base::http::ResponseWriter& w, base::http::Request& r) {
      arrived_.fetch_add(1);
      (void)gate_.Recv();  // closed unless answers are held
      auto body = base::ReadAll(*r.body);
      Received got{r.method, r.url.path, r.url.raw_query, r.header.Get("Content-Type"), Value()};
      if (body) (void)base::json::Unmarshal(*body, &got.body);
      bool is_alias = false;
      if (got.body.IsArray() && got.body.size() == 1) {
        // Tells an alias from an ordinary event, so that FailAliases can fail the one and leave
        // the other alone.
        const Value* ev = got.body.AsArray()[0].Find("event");
        is_alias = ev && ev->AsString() == "$create_alias";
      }
      int status;
      {
        std::lock_guard<std::mutex> lk(mu_);
        received_.push_back(std::move(got));
        status = is_alias ? alias_status_ : 200;
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(status == 200 ? std::string(R"({"error":null,"status":1})") : std::string(R"({"status":0})"));
    });
    // Receiving from a closed channel returns at once, so the service starts out answering without
    // delay.
    gate_.Close().Ignore();
    // Port 0 lets the system pick a free port; Address() then tells which one it was.
    auto l = base::net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    host_ = "http://" + (*l)->Address();
    serving_ = base::Go([this, l = *l] { server_->Serve(l).Ignore(); });
  }
  ~FakeService() {
    // Comes first: a handler still waiting at the gate would never finish, and the server's end
    // waits for it.
    Release();
    server_->Close().Ignore();
    serving_.Wait();
    // The server's end waits for the handlers under way, which use the
    // members below: they must be done before those go.
    server_.reset();
  }
  const std::string& host() const { return host_; }
  std::vector<Received> Received_() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }
  // Requests wait, unanswered, until Release.
  void Hold() { gate_ = base::MakeChan<base::Unit>(); }
  void Release() { gate_.Close().Ignore(); }
  // Requests that reached the handler, answered or not.
  int Arrived() const { return arrived_.load(); }
  void FailAliases() {
    std::lock_guard<std::mutex> lk(mu_);
    alias_status_ = 500;
  }

 private:
  std::unique_ptr<base::http::Server> server_;
  std::string host_;
  base::Task serving_;
  // Guards received_ and alias_status_, which the handlers and the test's own thread both use.
  std::mutex mu_;
  std::vector<Received> received_;
  int alias_status_ = 200;
  base::Chan<base::Unit> gate_ = base::MakeChan<base::Unit>();
  std::atomic<int> arrived_{0};
};

// The minute is only a ceiling for a stuck run; normally the flush returns as soon as its marker
// is reached.
void Flush() { FlushAnalytics(base::WithTimeout(base::Background(), std::chrono::seconds(60)).first); }

const Value& EventOf(const Received& r) { return r.body.AsArray().at(0); }

// The properties an event should have: extra plus the token and library fields that Track adds.
// The library name and version are spelled out because their constants are local to analytics.cpp,
// so a change there needs one here. The caller passes distinct_id in extra.
Value Props(std::initializer_list<std::pair<const char*, Value>> extra) {
  Value v;
  for (auto& [k, val] : extra) v[k] = val;
  v["token"] = kToken;
  v["mp_lib"] = "qv-cpp";
  v["$lib_version"] = "1.0.0";
  return v;
}

class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)version::Arch();  // found once per process, with a debug line of its own
    rec_ = std::make_shared<logs::RecordingHandler>();
    logs::SetLogger(logs::Slog(rec_));
    // The null sender selects the HTTP one, so the requests cross an actual connection.
    SetAnalyticsSettings({kToken, service_.host(), nullptr});
  }
  FakeService service_;
  std::shared_ptr<logs::RecordingHandler> rec_;
};

TEST_F(AnalyticsTest, EventsCarryTheirExactProperties) {
  const std::string ua = version::UserAgent();
  ReportInstallationID("iid_1");
  ReportMenuItemClicked("iid_1", "reuse-containers", true, false);
  ReportSuccessfulAuthentication("iid_1", "auth0|42");
  Flush();

  auto got = service_.Received_();
  // Three reports make four requests, since the sign-in sends its event and then an alias.
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/track");
    EXPECT_EQ(r.content_type, "application/json");
  }
  EXPECT_EQ(EventOf(got[0]).Find("event")->AsString(), kEventStarted);
  EXPECT_EQ(*EventOf(got[0]).Find("properties"),
            Props({{"distinct_id", "iid_1"}, {"installation_id", "iid_1"}, {"user_agent", ua}}));

  EXPECT_EQ(EventOf(got[1]).Find("event")->AsString(), kEventMenuItemClicked);
  EXPECT_EQ(*EventOf(got[1]).Find("properties"), Props({{"distinct_id", "iid_1"},
                                                        {"menu_item_id", "reuse-containers"},
                                                        {"installation_id", "iid_1"},
                                                        {"user_agent", ua},
                                                        {"checked", true},
                                                        {"disabled", false}}));

  EXPECT_EQ(EventOf(got[2]).Find("event")->AsString(), kEventAuthenticated);
  EXPECT_EQ(*EventOf(got[2]).Find("properties"),
            Props({{"distinct_id", "iid_1"}, {"installation_id", "iid_1"}, {"user_agent", ua}, {"user_id", "auth0|42"}}));

  EXPECT_EQ(EventOf(got[3]).Find("event")->AsString(), "$create_alias");
  EXPECT_EQ(*EventOf(got[3]).Find("properties"), Props({{"distinct_id", "iid_1"}, {"alias", "auth0|42"}}));
  EXPECT_TRUE(rec_->Records().empty());
}

TEST_F(AnalyticsTest, NothingIsSentWithoutAToken) {
  SetAnalyticsSettings({"", service_.host(), nullptr});
  ReportInstallationID("iid_1");
  ReportSuccessfulAuthentication("iid_1", "u");
  ReportMenuItemClicked("iid_1", "quit", false, false);
  Flush();
  EXPECT_TRUE(service_.Received_().empty());
  // The empty log shows that the reports were skipped and not tried: Track without a token returns
  // an error, which Send would have logged.
  EXPECT_TRUE(rec_->Records().empty());
}

TEST_F(AnalyticsTest, AFailedAliasIsLoggedAndKeepsTheEvent) {
  service_.FailAliases();
  ReportSuccessfulAuthentication("iid_1", "u");
  Flush();
  auto got = service_.Received_();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(EventOf(got[0]).Find("event")->AsString(), kEventAuthenticated);
  auto records = rec_->Records();
  // One record for two requests: the event is answered with 200 and logs nothing, while the alias
  // gets 500, which Track returns as an error.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logs::Level::Debug);
  EXPECT_EQ(records[0].message, "Failed to alias mixpanel installation ID");
  EXPECT_EQ(logs::Find(records[0], "event"), logs::Value(kEventAuthenticated));
  EXPECT_TRUE(logs::Find(records[0], "err").has_value());
}

TEST_F(AnalyticsTest, AFailedSendIsLoggedAtDebug) {
  // A port where nothing listens any more.
  auto l = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string gone = "http://" + (*l)->Address();
  (*l)->Close().Ignore();
  SetAnalyticsSettings({kToken, gone, nullptr});
  ReportMenuItemClicked("iid_1", "quit", false, true);
  Flush();
  auto records = rec_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logs::Level::Debug);
  EXPECT_EQ(records[0].message, "Failed to send mixpanel event");
  EXPECT_EQ(logs::Find(records[0], "event"), logs::Value(kEventMenuItemClicked));
}

// A service that does not answer holds up no caller: reports return while
// the first event waits for its answer, the queue takes what fits and drops
// the rest (at debug), and everything it took goes out once the service
// answers, in order.
TEST_F(AnalyticsTest, ReportsNeverWaitAndAFullQueueDrops) {
  service_.Hold();
  ReportInstallationID("iid_1");
  // Waits until the first event has left the queue and is held by the service, so that all 64
  // places are free for the burst. Of its 69 items, item-0 to item-63 are then taken and item-64
  // to item-68 dropped.
  ASSERT_TRUE(::testing::support::Eventually([&] { return service_.Arrived() == 1; }, std::chrono::seconds(60)));
  constexpr int kDropped = 5;
  for (size_t i = 0; i < kAnalyticsQueue + kDropped; ++i)
    ReportMenuItemClicked("iid_1", "item-" + std::to_string(i), false, false);
  int dropped = 0;
  for (const auto& r : rec_->Records()) {
    EXPECT_EQ(r.level, logs::Level::Debug);
    dropped += r.message == "Dropped mixpanel event: the queue is full";
  }
  EXPECT_EQ(dropped, kDropped);
  // Still one, because the task runs one piece at a time and is held up by the first.
  EXPECT_EQ(service_.Arrived(), 1);

  service_.Release();
  Flush();
  auto got = service_.Received_();
  // The held event plus the 64 that fitted, 65 in all, which is why the loop below looks at i + 1.
  ASSERT_EQ(got.size(), kAnalyticsQueue + 1);
  EXPECT_EQ(EventOf(got[0]).Find("event")->AsString(), kEventStarted);
  for (size_t i = 0; i < kAnalyticsQueue; ++i)
    EXPECT_EQ(EventOf(got[i + 1]).Find("properties")->Find("menu_item_id")->AsString(), "item-" + std::to_string(i));
}

// At exit the queue gets a short deadline: an exchange that the service
// never answers is cut short (its connection closed), and nothing is sent
// after the stop.
TEST_F(AnalyticsTest, TheStopCutsAnUnansweredExchangeShort) {
  service_.Hold();
  ReportInstallationID("iid_1");
  ReportMenuItemClicked("iid_1", "quit", false, false);
  ASSERT_TRUE(::testing::support::Eventually([&] { return service_.Arrived() == 1; }, std::chrono::seconds(60)));
  // The flush cannot finish in this time, as the first exchange is held, so the stop has to go on
  // and cancel it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  // Ends the process-wide queue for good: a test placed after this one that expects a report to be
  // sent would see nothing arrive.
  StopAnalytics(ctx);
  ReportMenuItemClicked("iid_1", "after-the-stop", false, false);
  service_.Release();
  // The held request was cut short: it never became an answered one, and
  // the two events queued behind it and after the stop never came.
  FlushAnalytics(base::Background());  // returns at once once stopped
  EXPECT_EQ(service_.Arrived(), 1);
  // The cancelled exchange returns an error that Send logs before the task ends, and StopAnalytics
  // waits up to a second for that end.
  bool failed = false;
  for (const auto& r : rec_->Records()) failed |= r.message == "Failed to send mixpanel event";
  EXPECT_TRUE(failed);
}

TEST(AnalyticsSettings, BuildDefaultsAreTheProductsProject) {
  AnalyticsSettings s = DefaultAnalyticsSettings();
  EXPECT_EQ(s.token.size(), 32u);
  EXPECT_EQ(s.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.host.rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace agent::reporting
