// A recording notification service: owns org.freedesktop.Notifications on a
// given bus, answers as a desktop's service would, and keeps every
// notification it was sent. It can press a notification's button.
//
//   auto rec = testing::notifications::Recorder::Start(bus->Address(), {.capabilities = {"body", "actions"}});
//   ... code under test shows a notification ...
//   ASSERT_FALSE((*rec)->WaitFor(ctx, 1));
//   EXPECT_EQ((*rec)->Received()[0].summary, "Ready to run tests!");
//
// The service runs on a task of its own; any task may use the object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/result.h"
#include "base/task.h"

namespace testing::notifications {

struct Received {
  uint32_t id = 0;
  std::string app_name;
  std::string app_icon;
  std::string summary;
  std::string body;
  // Pairs of action key and label, as sent.
  std::vector<std::string> actions;

  friend bool operator==(const Received&, const Received&) = default;
};

class Recorder {
 public:
  struct Options {
    std::vector<std::string> capabilities = {"body", "actions"};
  };
  // Connects to the bus at address and waits (30 s at most) until it owns
  // the name.
  [[nodiscard]] static base::Result<std::unique_ptr<Recorder>> Start(const std::string& address, Options opts);
  // Gives the name up and leaves the bus.
  ~Recorder();

  std::vector<Received> Notifications() const;
  // Waits until at least n notifications have come, or ctx ends.
  [[nodiscard]] base::Error WaitFor(const base::Context& ctx, size_t n) const;
  // Sends ActionInvoked for the notification, as a click on its button.
  void InvokeAction(uint32_t id, const std::string& action);

  struct Impl;

 private:
  explicit Recorder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing::notifications
