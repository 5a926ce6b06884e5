// JSON helpers for the operation tests: bodies and answers compared as JSON
// values, so key order and spacing do not matter.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "base/json/codec.h"

namespace engine::client {

// text as a JSON value; a test failure when it is no JSON.
inline base::json::Value JSONValue(std::string_view text) {
  base::json::Value v;
  auto err = base::json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << err.Message() << " in " << text;
  return v;
}

}  // namespace engine::client
