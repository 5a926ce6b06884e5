// Shared pieces of the image operations' tests: the engine fixture with
// the last request, queries as maps, and a client at a fixed API version.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/client/fixture_test.h"

namespace engine::client {

// Every value of every query key.
inline std::map<std::string, std::vector<std::string>> ImageQuery(const base::url::Values& q) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : q) out[k] = v;
  return out;
}

class ImageTest : public EngineTest {
 protected:
  // The requests to route so far.
  std::vector<engineserver::RecordedRequest> Sent(std::string_view route) { return srv->RequestsTo(route); }
  // The one request to route; a test failure when there is not exactly one.
  engineserver::RecordedRequest Only(std::string_view route) {
    auto got = srv->RequestsTo(route);
    EXPECT_EQ(got.size(), 1u) << route;
    return got.empty() ? engineserver::RecordedRequest{} : got.back();
  }
  std::shared_ptr<Client> At(const std::string& version) { return NewClient({WithVersion(version)}); }
};

}  // namespace engine::client
