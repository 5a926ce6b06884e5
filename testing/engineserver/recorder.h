// What the test engine server was asked: every request as it arrived, with
// its body read whole, for tests to check after the fact.
//
//   for (const auto& r : srv->Requests()) if (r.route == "/_ping") ++pings;
//   EXPECT_EQ(srv->Requests().back().version, "1.44");
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/url/values.h"

namespace testing::engineserver {

struct RecordedRequest {
  std::string method;
  // The decoded path as sent ("/v1.44/containers/abc/json"), its API version
  // ("1.44", empty without one) and the path without that prefix
  // ("/containers/abc/json"), which routes match.
  std::string path;
  std::string version;
  std::string route;
  std::string raw_query;
  base::url::Values query;
  // The Host the client named, and the other header fields.
  std::string host;
  base::http::Header header;
  std::string body;
};

// req as recorded, with body as its body.
RecordedRequest Record(const base::http::Request& req, std::string body);

// A list of requests, safe to add to from the server's tasks.
class Recorder {
 public:
  void Add(RecordedRequest r);
  std::vector<RecordedRequest> All() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace testing::engineserver
