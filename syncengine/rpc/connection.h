// A connection to the daemon's RPC services: one per operation, made by
// Dial and dropped afterwards. A failed call returns a StatusError, whose
// message is the daemon's text.
//
//   auto c = syncengine::rpc::Dial(ctx, socket_path, {.ready_timeout = 500ms});
//   if (!c) return c.error();
//   auto id = (*c)->Create(ctx, spec, "none");
//
// One Connection may be used by several tasks at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "syncengine/selection.h"
#include "syncengine/session.h"

namespace syncengine::rpc {

// A call failed with an RPC status: code is the status code's number,
// message the status message.
class StatusError : public base::ErrorNode {
 public:
  StatusError(int code, std::string message) : code(code), message(std::move(message)) {}
  std::string Text() const override;
  int code;
  std::string message;
};

struct DialOptions {
  // How long the connection may take to become ready (within ctx).
  std::chrono::milliseconds ready_timeout{500};
  // Largest message sent and received; 0 keeps the library's default.
  int max_message_size = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  [[nodiscard]] virtual base::Result<std::string> Create(const base::Context& ctx, const CreationSpecification& spec,
                                                         const std::string& prompter) = 0;
  struct Listing {
    uint64_t state_index = 0;
    std::vector<SessionState> sessions;
  };
  [[nodiscard]] virtual base::Result<Listing> List(const base::Context& ctx, const Selection& selection,
                                                   uint64_t previous_state_index) = 0;
  [[nodiscard]] virtual base::Error Flush(const base::Context& ctx, const Selection& s, const std::string& prompter) = 0;
  [[nodiscard]] virtual base::Error Pause(const base::Context& ctx, const Selection& s, const std::string& prompter) = 0;
  [[nodiscard]] virtual base::Error Resume(const base::Context& ctx, const Selection& s, const std::string& prompter) = 0;
  [[nodiscard]] virtual base::Error Terminate(const base::Context& ctx, const Selection& s,
                                              const std::string& prompter) = 0;
  // The daemon's engine version, "major.minor.patch".
  [[nodiscard]] virtual base::Result<std::string> Version(const base::Context& ctx) = 0;
};

// Connects to the unix socket at path and waits until the RPC connection
// is ready. Fails with "dial daemon at <path>: ..." (the socket call's
// reason, or "connection not ready within 500ms"), or with ctx's error.
[[nodiscard]] base::Result<std::unique_ptr<Connection>> Dial(const base::Context& ctx, const std::string& path,
                                                             DialOptions opts = {});

// The check applied to a received listing: every state has an identifier,
// a version and both endpoint paths. Fails with "invalid session state: ...".
[[nodiscard]] base::Error ValidateListing(const std::vector<SessionState>& sessions);

}  // namespace syncengine::rpc
