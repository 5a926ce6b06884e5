// Image loads that the stand-in engine reads as a tar stream (in constant
// memory): each entry's name, size and SHA-256, and the archive's
// manifest.json, for tests to check what an image upload carried. The answer
// can be scripted, e.g. a 200 whose body reports an error as the engine
// does when it rejects an archive after the header went out.
//
//   auto loads = engineserver::ImageLoads::Install(**srv);   // after Engine::Install
//   ... a client uploads an image ...
//   EXPECT_EQ(loads->Loads().at(0).manifest, R"([{"Config":...}])");
//
// Several tasks may use one recorder at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/engineserver/server.h"

namespace testing::engineserver {

struct TarEntry {
  std::string name;
  int64_t size = 0;
  // "sha256:..." of its bytes; "" for entries above 64 MiB, which are only
  // counted.
  std::string digest;
};

struct ImageLoad {
  std::string content_type;
  std::vector<TarEntry> entries;
  // The bytes of manifest.json ("" when the archive had none).
  std::string manifest;
  // Why reading the archive failed ("" when it was read to its end).
  std::string error;
};

class ImageLoads {
 public:
  // Answers POST /images/load from now on.
  [[nodiscard]] static std::shared_ptr<ImageLoads> Install(Server& srv);

  std::vector<ImageLoad> Loads() const;
  // Answers every later load with a once the archive has been read.
  void SetAnswer(Answer a);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing::engineserver
