// Upgraded (101) answers of the test engine server: a route that takes the
// connection over, answers "101" (optionally with the first output bytes
// in the same write) and gives the test the raw stream.
//
//   auto route = srv->Upgrade("POST", "/containers/{id}/attach", {.first_bytes = "hello"});
//   ... the client attaches ...
//   auto up = route->Next();
//   up->conn->Write("more");   auto in = base::ReadAll(*up->conn);
#pragma once

#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/http/handler.h"
#include "base/net/stream.h"
#include "testing/engineserver/recorder.h"

namespace testing::engineserver {

struct UpgradeAnswer {
  // Sent with the 101 besides "Connection: Upgrade" and "Upgrade" (the
  // protocol the client asked for), e.g. Content-Type.
  base::http::Header header;
  // Written in the same write as the 101 head.
  std::string first_bytes;
};

// A connection taken over by an upgrade route; the test owns and closes it.
struct Upgraded {
  base::net::StreamPtr conn;
  RecordedRequest request;
};

class UpgradeRoute {
 public:
  explicit UpgradeRoute(UpgradeAnswer answer) : answer_(std::move(answer)) {}

  // The next upgraded connection. Fails when none comes within timeout.
  [[nodiscard]] base::Result<Upgraded> Next(base::Duration timeout = std::chrono::seconds(10));

  // For the server.
  void Serve(base::http::ResponseWriter& w, base::http::Request& r, const RecordedRequest& rec);

 private:
  UpgradeAnswer answer_;
  base::Chan<Upgraded> arrived_ = base::MakeChan<Upgraded>(64);
};

}  // namespace testing::engineserver
