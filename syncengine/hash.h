// Streaming SHA-256 of file contents, the digest that identifies content
// on both sides of a session.
//
//   syncengine::Hasher h; h.Update(chunk); std::string d = h.Final();
//
// One Hasher is used by one task at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace syncengine {

class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::string_view data);
  // The 32 raw bytes of the digest; the hasher starts over afterwards.
  std::string Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal of raw bytes, for messages.
std::string Hex(std::string_view raw);

}  // namespace syncengine
