// Helpers shared by the record tests: fixtures, round trips and a readable
// comparison of JSON documents.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace engine::api::types::container::record_tests {

namespace json = base::json;

inline std::string ReadTestdata(const std::string& name) {
  // ctest runs each test program in its source folder.
  std::string path = "testdata/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline json::Value Parse(const std::string& text) {
  json::Value v;
  EXPECT_FALSE(json::Unmarshal(text, &v));
  return v;
}

// Decodes text into T, encodes it again and returns the new text.
template <typename T>
std::string RoundTrip(const std::string& text, T* out = nullptr) {
  T v{};
  const base::Error err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << err.Message();
  auto encoded = json::Marshal(v);
  EXPECT_TRUE(encoded.ok()) << encoded.error().Message();
  if (out) *out = std::move(v);
  return encoded.ok() ? *encoded : std::string();
}

// Names the first place where two JSON values differ, for readable failures.
inline std::string FirstDifference(const json::Value& want, const json::Value& got, const std::string& path = "$") {
  if (want.type() != got.type()) return path + ": type differs";
  if (want.IsObject()) {
    for (const auto& [k, v] : want.AsObject()) {
      const json::Value* g = got.Find(k);
      if (!g) return path + "." + k + ": missing";
      if (auto d = FirstDifference(v, *g, path + "." + k); !d.empty()) return d;
    }
    for (const auto& [k, v] : got.AsObject()) {
      if (!want.Find(k)) return path + "." + k + ": unexpected";
    }
    return "";
  }
  if (want.IsArray()) {
    if (want.size() != got.size()) return path + ": length differs";
    for (size_t i = 0; i < want.size(); ++i) {
      if (auto d = FirstDifference(want.AsArray()[i], got.AsArray()[i], path + "[" + std::to_string(i) + "]");
          !d.empty()) {
        return d;
      }
    }
    return "";
  }
  return want == got ? "" : path + ": value differs";
}

}  // namespace engine::api::types::container::record_tests
