// LeaseService: a loopback stand-in for the cloud service's zone discovery,
// lease service, ingestion and telemetry endpoints, for tests of the cloud
// clients. One HTTP server on 127.0.0.1 serves every role; tests add zones
// with scripted ping delays, script the statuses of any endpoint, hold
// extension answers open and read what each endpoint received.
//
//   auto svc = testing::leaseservice::LeaseService::Start();
//   (*svc)->AddZone("eu-1", 0ms);
//   (*svc)->AddZone("us-1", 2s);                  // pings answered after 2 s
//   cloud = discovery::New((*svc)->DiscoveryURL(), ...);
//   (*svc)->Script("POST", (*svc)->LeasePath("eu-1"), {{.status = 503}});
//   auto got = (*svc)->Requests("POST", "/ingest/events");
//
// Built-in answers once a path's script is used up:
//   GET  /zones                      the zone list (capability query recorded)
//   GET  /ping/{zone}                200 after the zone's ping delay
//   POST /zones/{zone}/lease         200 with the lease named as previousLeaseId while
//                                    it is not deleted, else a new one ("lease-1", ...)
//   POST /lease/{id}/connection      200 with the lease's connect endpoints
//   POST /lease/{id}/extend          200, then held open (see ReleaseHeld)
//   DELETE /lease/{id}               204
//   POST /ingest/{events,errors,usage}, /telemetry   200
// Any other request gets 404. Safe for use by several tasks at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/http/header.h"
#include "testing/httptest/testserver.h"
#include "base/url/values.h"

namespace testing::leaseservice {

// A scripted answer.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waited before the answer's head goes out (the client leaving ends it).
  base::Duration delay{0};
  // After the head and body are sent, the answer stays open until
  // ReleaseHeld or until the client goes away.
  bool hold = false;
};

// A request as it arrived.
struct Received {
  std::string method;
  std::string path;
  base::url::Values query;
  base::http::Header header;
  std::string body;
  // When its head arrived (the waits between a client's attempts).
  std::chrono::steady_clock::time_point at;
};

struct Zone {
  std::string id;
  std::string ping_endpoint;
  std::string lease_endpoint;
};

class LeaseService {
 public:
  // Fails when no loopback port can be had.
  [[nodiscard]] static base::Result<std::unique_ptr<LeaseService>> Start();
  ~LeaseService();
  LeaseService(const LeaseService&) = delete;
  LeaseService& operator=(const LeaseService&) = delete;

  // "http://127.0.0.1:PORT".
  std::string URL() const;
  std::string DiscoveryURL() const { return URL() + "/zones"; }
  std::string PingURL(const std::string& zone) const { return URL() + "/ping/" + zone; }
  std::string LeasePath(const std::string& zone) const { return "/zones/" + zone + "/lease"; }
  std::string LeaseEndpoint(const std::string& zone) const { return URL() + LeasePath(zone); }
  std::string ExtensionPath(const std::string& lease_id) const { return "/lease/" + lease_id + "/extend"; }
  std::string ExtensionEndpoint(const std::string& lease_id) const { return URL() + ExtensionPath(lease_id); }
  std::string EventsURL() const { return URL() + "/ingest/events"; }
  std::string ErrorEventsURL() const { return URL() + "/ingest/errors"; }
  std::string UsageURL() const { return URL() + "/ingest/usage"; }
  std::string TelemetryURL() const { return URL() + "/telemetry"; }

  // Adds a zone served here to the zone list; its pings are answered after
  // ping_delay.
  Zone AddZone(const std::string& id, base::Duration ping_delay = base::Duration(0));
  // Adds a zone with endpoints of the caller's (not necessarily served here).
  void AddZone(Zone zone);
  void SetPingDelay(const std::string& zone, base::Duration delay);
  // Replaces the zone list answer by this body (any JSON, or none).
  void SetZoneList(std::string body);

  // Answers for method and path, used in order before the built-in answer.
  void Script(const std::string& method, const std::string& path, std::vector<Answer> answers);
  // Drops the answers of method and path not used yet (a service that
  // recovered).
  void ClearScript(const std::string& method, const std::string& path);

  // What arrived for method and path, oldest first ("" matches every method,
  // or every path).
  std::vector<Received> Requests(const std::string& method, const std::string& path) const;
  // The releases of lease that arrived (DELETE /lease/{id}).
  size_t Terminations(const std::string& lease) const { return Requests("DELETE", "/lease/" + lease).size(); }
  // The obtains in zone that named no previous lease: each asks for a fresh
  // worker.
  size_t FreshObtains(const std::string& zone) const;
  // Waits until at least n such requests have arrived; false after timeout.
  bool WaitRequests(const std::string& method, const std::string& path, size_t n,
                    base::Duration timeout = std::chrono::seconds(20)) const;

  // Called with each request for a worker's connection details
  // (POST /lease/{id}/connection) before it is answered, on the server's
  // task; the answer waits for it.
  void SetOnConnectionRequest(std::function<void(const Received&)> fn);

  // Called with each request for a new lease (POST /zones/{zone}/lease)
  // before it is answered, on the server's task; the answer waits for it.
  void SetOnLeaseRequest(std::function<void(const Received&)> fn);
  // The one connect endpoint of every lease answered from now on
  // ("tcp://127.0.0.1:PORT"), instead of the built-in pair.
  void SetWorkerEndpoint(std::string uri);

  // Answers held open at this moment.
  size_t Held() const;
  // Waits until at least n answers are held open; false after timeout.
  bool WaitHeld(size_t n, base::Duration timeout = std::chrono::seconds(20)) const;
  // Ends every answer held open now (their bodies end cleanly).
  void ReleaseHeld();

 private:
  LeaseService() = default;
  void Serve(base::http::ResponseWriter& w, base::http::Request& r);
  Answer BuiltIn(const Received& got);
  std::string LeaseJSON(const std::string& id) const;

  std::unique_ptr<::testing::httptest::TestServer> server_;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::vector<Zone> zones_;
  std::map<std::string, base::Duration> ping_delays_;
  bool zone_list_set_ = false;
  std::string zone_list_;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> scripts_;
  std::vector<Received> received_;
  uint64_t leases_ = 0;
  std::set<std::string> live_;  // built-in leases handed out and not deleted
  size_t held_ = 0;
  base::Chan<base::Unit> release_ = base::MakeChan<base::Unit>();
  std::function<void(const Received&)> on_connection_;
  std::function<void(const Received&)> on_lease_;
  std::string worker_endpoint_;
};

}  // namespace testing::leaseservice
