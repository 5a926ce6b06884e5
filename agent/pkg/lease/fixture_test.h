// The fixture of the lease client's tests: a loopback lease service, a
// recording keeper and log, and a client with short ingestion waits.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agent/pkg/lease/client.h"
#include "agent/pkg/logs/recording_handler.h"
#include "testing/leaseservice/actions.h"
#include "testing/leaseservice/leaseservice.h"

namespace agent::lease {

// Reaches the client's private waits as its friend. The fields are plain and unguarded, so set
// them before a task uses the client.
struct ClientTestPeer {
  static void SetRetryDelay(Client& c, base::Duration d) { c.retryDelay_ = d; }
  static void SetSubmitTimeout(Client& c, base::Duration d) { c.submitTimeout_ = d; }
};

class LeaseClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::leaseservice::LeaseService::Start();
    ASSERT_TRUE(s) << s.error().Message();
    svc = std::move(*s);
    zone = discovery::Datacenter{"eu-1", svc->LeaseEndpoint("eu-1"), ""};
    // The callback runs on the client's tasks, so it locks mu, and it uses the fixture through
    // this, which must still exist when a notification arrives.
    client = NewClient(
        base::http::Client(), logs::Slog(log), svc->EventsURL(), svc->ErrorEventsURL(), svc->UsageURL(),
        [this](const std::string& n) {
          std::lock_guard<std::mutex> lk(mu);
          notifications.push_back(n);
          cv.notify_all();
        },
        rk.keeper);
    // Replaces the 5 second delay so that retries do not slow the tests; the submit timeout keeps
    // its default here.
    ClientTestPeer::SetRetryDelay(*client, std::chrono::milliseconds(20));
  }

  size_t Logged(const std::string& msg) const {
    size_t n = 0;
    // Counts whole messages that are equal, not partial matches.
    for (const auto& m : log->Messages()) n += m == msg;
    return n;
  }
  bool WaitNotifications(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    // The predicate also sees notifications that came before the call, so none is missed; false
    // means 20 seconds passed.
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return notifications.size() >= n; });
  }

  std::unique_ptr<testing::leaseservice::LeaseService> svc;
  testing::leaseservice::RecordingKeeper rk;
  std::shared_ptr<logs::RecordingHandler> log = std::make_shared<logs::RecordingHandler>();
  std::shared_ptr<Client> client;
  discovery::Datacenter zone;
  // The length is explicit because the literal starts with zero bytes, which would end it at once.
  // It is 4 length bytes holding 11, then the 11 characters of the name: 15.
  SSHPublicKey key{"ssh-ed25519", std::string("\x00\x00\x00\x0bssh-ed25519", 15)};

  std::mutex mu;  // guards notifications
  std::condition_variable cv;
  std::vector<std::string> notifications;
};

}  // namespace agent::lease
