// Waiting for a container to reach a condition ("not-running", "next-exit",
// "removed"): the answer comes when the container gets there, so a task of
// its own reads it and hands the one result over on a channel. Callers use
// Client::ContainerWait; this form also gives the task, for tests that check
// that it ends.
//
//   auto w = client::containerWait(*cli, ctx, "web", "not-running");
//   w.task.Wait();
#pragma once

#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"
#include "engine/api/types/container/responses.h"

namespace engine::client {

class Client;

struct WaitChannels {
  // Gets the engine's answer; unbuffered, so the task waits for the caller.
  base::Chan<api::types::container::WaitResponse> result;
  // Gets any failure instead.
  base::Chan<base::Error> errs;
  // The task that serves the channels; nil when the call failed before
  // sending. It ends once it has handed its result over, or once ctx has
  // ended (then it leaves ctx's error on errs when there is room).
  base::Task task;
};

// ContainerWait, with the task.
WaitChannels containerWait(Client& cli, const base::Context& ctx, std::string_view containerID,
                           std::string_view condition);

}  // namespace engine::client
