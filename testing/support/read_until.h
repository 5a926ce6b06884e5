// Reading a raw stream in tests up to what it should have sent, with a
// bound: a peer that never sends it fails the test instead of hanging it.
//
//   std::string got;
//   ReadUntil(conn, got, "\r\n\r\n");   // the answer's head, or what came
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/net/stream.h"

namespace testing::support {

// Appends what conn sends to got until got holds want or the stream ends.
// Once within has passed the stream is closed, which ends a read still
// waiting. Returns got.
inline const std::string& ReadUntil(const base::net::StreamPtr& conn, std::string& got, const std::string& want,
                                    base::Duration within = std::chrono::seconds(60)) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), within);
  auto unwatch = base::AfterFunc(ctx, [c = conn] { c->Close().Ignore(); });
  char b[4096];
  while (got.find(want) == std::string::npos) {
    auto n = conn->Read(b, sizeof b);
    if (!n) break;
    got.append(b, *n);
  }
  unwatch();
  cancel();
  return got;
}

}  // namespace testing::support
