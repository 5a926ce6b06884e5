// A container's configuration: what runs in it and how (image, command,
// environment, ports, health check). Sent with create and commit, part of
// the inspect answer.
//
//   container::Config cfg;
//   cfg.Image = "nginx:1.27";
//   cfg.Env = std::vector<std::string>{"MODE=test"};
//   cfg.ExposedPorts = {{"80/tcp"}};
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/strslice/strslice.h"
#include "engine/connections/nat/nat.h"

namespace engine::api::types::container {

// The value of a JSON set's members: an empty object.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
QV_JSON_RECORD(Empty);

// How the engine checks a container's health. Durations are nanoseconds.
// Every field is left out when empty.
struct HealthcheckConfig {
  // {} inherits the image's check, {"NONE"} disables it, {"CMD", args...}
  // runs a program, {"CMD-SHELL", command} runs a shell command.
  std::vector<std::string> Test;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  int64_t StartPeriod = 0;
  int64_t StartInterval = 0;
  int64_t Retries = 0;

  friend bool operator==(const HealthcheckConfig&, const HealthcheckConfig&) = default;
};
QV_JSON_RECORD(HealthcheckConfig, QV_FIELD(Test, OmitEmpty), QV_FIELD(Interval, OmitEmpty),
               QV_FIELD(Timeout, OmitEmpty), QV_FIELD(StartPeriod, OmitEmpty), QV_FIELD(StartInterval, OmitEmpty),
               QV_FIELD(Retries, OmitEmpty));

// Lists and maps without an omit rule are optional: absent is JSON null,
// present is [] or {} even when empty, so a decoded answer encodes back as
// it came.
struct Config {
  std::string Hostname;
  std::string Domainname;
  std::string User;
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  connections::nat::PortSet ExposedPorts;
  bool Tty = false;
  bool OpenStdin = false;
  bool StdinOnce = false;
  std::optional<std::vector<std::string>> Env;  // NAME=value
  std::optional<strslice::StrSlice> Cmd;
  std::optional<HealthcheckConfig> Healthcheck;
  bool ArgsEscaped = false;
  std::string Image;
  // Anonymous volume paths (a set).
  std::optional<std::map<std::string, Empty>> Volumes;
  std::string WorkingDir;
  std::optional<strslice::StrSlice> Entrypoint;
  bool NetworkDisabled = false;
  // Container-wide MAC address, for engines older than per-network ones.
  std::string MacAddress;
  std::optional<std::vector<std::string>> OnBuild;
  std::optional<std::map<std::string, std::string>> Labels;
  std::string StopSignal;
  // Seconds before the engine kills on stop; absent differs from 0.
  std::optional<int64_t> StopTimeout;
  strslice::StrSlice Shell;

  friend bool operator==(const Config&, const Config&) = default;
};
QV_JSON_RECORD(Config, QV_FIELD(Hostname), QV_FIELD(Domainname), QV_FIELD(User), QV_FIELD(AttachStdin),
               QV_FIELD(AttachStdout), QV_FIELD(AttachStderr), QV_FIELD(ExposedPorts, OmitEmpty), QV_FIELD(Tty),
               QV_FIELD(OpenStdin), QV_FIELD(StdinOnce), QV_FIELD(Env, EmptyNotNull), QV_FIELD(Cmd),
               QV_FIELD(Healthcheck, OmitEmpty), QV_FIELD(ArgsEscaped, OmitEmpty), QV_FIELD(Image),
               QV_FIELD(Volumes, EmptyNotNull), QV_FIELD(WorkingDir), QV_FIELD(Entrypoint),
               QV_FIELD(NetworkDisabled, OmitEmpty), QV_FIELD(MacAddress, OmitEmpty), QV_FIELD(OnBuild, EmptyNotNull),
               QV_FIELD(Labels, EmptyNotNull), QV_FIELD(StopSignal, OmitEmpty), QV_FIELD(StopTimeout, OmitEmpty),
               QV_FIELD(Shell, OmitEmpty));

}  // namespace engine::api::types::container
