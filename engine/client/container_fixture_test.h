// Shared pieces of the container operations' tests: the engine fixture
// with a way to peek at the last request, golden files and queries as maps.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/client/fixture_test.h"

namespace engine::client {

// The first value of every query key.
inline std::map<std::string, std::string> QueryMap(const base::url::Values& q) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : q) out[k] = v.empty() ? std::string() : v.front();
  return out;
}

// A file of testdata/, read whole (tests run in this folder).
inline std::string ReadTestdata(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "testdata/" << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ContainerTest : public EngineTest {
 protected:
  // The latest request the server got (empty when none came).
  engineserver::RecordedRequest Last() {
    auto got = srv->Requests();
    return got.empty() ? engineserver::RecordedRequest{} : got.back();
  }
};

}  // namespace engine::client
