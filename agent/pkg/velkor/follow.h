// A bound on a container's followed log stream: an engine may miss the end
// of a container that exits just as its logs are asked for, and then keeps
// the stream open for ever. While a follow streams, the container is
// looked at every kFollowCheck; once it has ended (exited, dead, removed)
// and the stream has been quiet for a further kFollowCheck, the stream ends
// as an engine's would (end of body), so the client sees its normal end.
//
//   if (auto follow = velkor::LogFollowOf(r)) {
//     auto [ctx, cut] = base::WithCancel(r.ctx);   // the engine call's context
//     ...
//     res.body = velkor::BoundFollow(ctx, cut, res.body, engine, *follow);
//   }
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/http/request.h"
#include "base/io.h"
#include "engine/client/client.h"

namespace agent::velkor {

inline constexpr std::chrono::seconds kFollowCheck{2};

// The container of a followed log call: GET /containers/{ref}/logs (also
// under a version prefix) with a true "follow".
struct LogFollow {
  std::string ref;
  std::string version;  // the call's API version ("1.41"), or empty
};
std::optional<LogFollow> LogFollowOf(const base::http::Request& r);

// body read as it is until its container has ended and it went quiet;
// then cut (which must end body's reads with an error) is called and the
// reads end with end of file. engine looks the container up. The watch
// ends with ctx or when the body is closed.
base::http::BodyPtr BoundFollow(const base::Context& ctx, base::CancelFunc cut, base::http::BodyPtr body,
                                std::shared_ptr<engine::client::Client> engine, LogFollow follow);

}  // namespace agent::velkor
