// Records of running a process in a container: the exec options sent with
// exec create, the start options sent with exec start and attach, and the
// exec inspect answer.
//
//   container::ExecOptions opts;
//   opts.Tty = opts.AttachStdin = true;
//   opts.Cmd = std::vector<std::string>{"sh"};
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/container/hostconfig.h"

namespace engine::api::types::container {

struct ExecOptions {
  std::string User;
  bool Privileged = false;
  bool Tty = false;
  std::optional<container::ConsoleSize> ConsoleSize;  // left out when absent
  bool AttachStdin = false;
  bool AttachStderr = false;
  bool AttachStdout = false;
  std::string DetachKeys;
  std::optional<std::vector<std::string>> Env;
  std::string WorkingDir;
  std::optional<std::vector<std::string>> Cmd;
  bool Detach = false;

  friend bool operator==(const ExecOptions&, const ExecOptions&) = default;
};
QV_JSON_RECORD(ExecOptions, QV_FIELD(User), QV_FIELD(Privileged), QV_FIELD(Tty), QV_FIELD(ConsoleSize, OmitEmpty),
               QV_FIELD(AttachStdin), QV_FIELD(AttachStderr), QV_FIELD(AttachStdout), QV_FIELD(DetachKeys),
               QV_FIELD(Env, EmptyNotNull), QV_FIELD(WorkingDir), QV_FIELD(Cmd, EmptyNotNull), QV_FIELD(Detach));

struct ExecStartOptions {
  bool Detach = false;
  bool Tty = false;
  std::optional<container::ConsoleSize> ConsoleSize;  // left out when absent

  friend bool operator==(const ExecStartOptions&, const ExecStartOptions&) = default;
};
QV_JSON_RECORD(ExecStartOptions, QV_FIELD(Detach), QV_FIELD(Tty), QV_FIELD(ConsoleSize, OmitEmpty));

struct ExecInspect {
  std::string ExecID;  // JSON "ID"
  std::string ContainerID;
  bool Running = false;
  int64_t ExitCode = 0;
  int64_t Pid = 0;

  friend bool operator==(const ExecInspect&, const ExecInspect&) = default;
};
QV_JSON_RECORD(ExecInspect, QV_FIELD(ExecID, "ID"), QV_FIELD(ContainerID), QV_FIELD(Running), QV_FIELD(ExitCode),
               QV_FIELD(Pid));

}  // namespace engine::api::types::container
