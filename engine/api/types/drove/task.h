// Tasks: the units a service is run as, one per replica (or per node), and
// the template every task of a service is made from (a container or a
// plugin, with resources, restart policy, placement and networks).
//
//   drove::TaskSpec t{.ContainerSpec = drove::ContainerSpec{.Image = "web:1.2"}};
//   t.Placement.emplace().Constraints = {"node.role==worker"};
//   auto tasks = cli->TaskList(ctx, {});   // tasks->front().Status.State
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/record.h"
#include "engine/api/types/drove/common.h"
#include "engine/api/types/drove/container.h"
#include "engine/api/types/drove/network.h"
#include "engine/api/types/drove/node.h"
#include "engine/api/types/drove/runtime/plugin.h"
#include "engine/api/types/filters/args.h"

namespace engine::api::types::drove {

// The container a network-attachment task stands for.
struct NetworkAttachmentSpec {
  std::string ContainerID;

  friend bool operator==(const NetworkAttachmentSpec&, const NetworkAttachmentSpec&) = default;
};
QV_JSON_RECORD(NetworkAttachmentSpec, QV_FIELD(ContainerID));

struct Limit {
  int64_t NanoCPUs = 0;
  int64_t MemoryBytes = 0;
  int64_t Pids = 0;

  friend bool operator==(const Limit&, const Limit&) = default;
};
QV_JSON_RECORD(Limit, QV_FIELD(NanoCPUs, OmitEmpty), QV_FIELD(MemoryBytes, OmitEmpty), QV_FIELD(Pids, OmitEmpty));

struct ResourceRequirements {
  std::optional<Limit> Limits;
  std::optional<Resources> Reservations;

  friend bool operator==(const ResourceRequirements&, const ResourceRequirements&) = default;
};
QV_JSON_RECORD(ResourceRequirements, QV_FIELD(Limits, OmitEmpty), QV_FIELD(Reservations, OmitEmpty));

struct RestartPolicy {
  std::string Condition;  // "none", "on-failure", "any"
  std::optional<base::Duration> Delay;
  std::optional<uint64_t> MaxAttempts;
  std::optional<base::Duration> Window;

  friend bool operator==(const RestartPolicy&, const RestartPolicy&) = default;
};
QV_JSON_RECORD(RestartPolicy, QV_FIELD(Condition, OmitEmpty), QV_FIELD(Delay, OmitEmpty),
               QV_FIELD(MaxAttempts, OmitEmpty), QV_FIELD(Window, OmitEmpty));

// Spread tasks evenly over the values of a node label.
struct SpreadOver {
  std::string SpreadDescriptor;  // "node.labels.zone"

  friend bool operator==(const SpreadOver&, const SpreadOver&) = default;
};
QV_JSON_RECORD(SpreadOver, QV_FIELD(SpreadDescriptor));

struct PlacementPreference {
  std::optional<SpreadOver> Spread;  // written (null when absent)

  friend bool operator==(const PlacementPreference&, const PlacementPreference&) = default;
};
QV_JSON_RECORD(PlacementPreference, QV_FIELD(Spread));

struct Placement {
  std::vector<std::string> Constraints;  // "node.role==manager"
  std::vector<PlacementPreference> Preferences;
  uint64_t MaxReplicas = 0;  // per node; 0 means no limit
  // The platforms the image runs on; tasks go only to matching nodes.
  std::vector<Platform> Platforms;

  friend bool operator==(const Placement&, const Placement&) = default;
};
QV_JSON_RECORD(Placement, QV_FIELD(Constraints, OmitEmpty), QV_FIELD(Preferences, OmitEmpty),
               QV_FIELD(MaxReplicas, OmitEmpty), QV_FIELD(Platforms, OmitEmpty));

// What every task of a service runs: a container or a plugin (at most one
// of the two, matching Runtime).
struct TaskSpec {
  std::optional<drove::ContainerSpec> ContainerSpec;
  std::optional<runtime::PluginSpec> PluginSpec;
  std::optional<drove::NetworkAttachmentSpec> NetworkAttachmentSpec;
  std::optional<ResourceRequirements> Resources;
  std::optional<drove::RestartPolicy> RestartPolicy;
  std::optional<drove::Placement> Placement;
  std::vector<NetworkAttachmentConfig> Networks;
  std::optional<Driver> LogDriver;
  // Changing the number makes the tasks restart even when nothing else changed.
  uint64_t ForceUpdate = 0;
  std::string Runtime;  // "", "container", "plugin", "attachment"

  friend bool operator==(const TaskSpec&, const TaskSpec&) = default;
};
QV_JSON_RECORD(TaskSpec, QV_FIELD(ContainerSpec, OmitEmpty), QV_FIELD(PluginSpec, OmitEmpty),
               QV_FIELD(NetworkAttachmentSpec, OmitEmpty), QV_FIELD(Resources, OmitEmpty),
               QV_FIELD(RestartPolicy, OmitEmpty), QV_FIELD(Placement, OmitEmpty), QV_FIELD(Networks, OmitEmpty),
               QV_FIELD(LogDriver, OmitEmpty), QV_FIELD(ForceUpdate), QV_FIELD(Runtime, OmitEmpty));

struct ContainerStatus {
  std::string ContainerID;
  int64_t PID = 0;
  int64_t ExitCode = 0;

  friend bool operator==(const ContainerStatus&, const ContainerStatus&) = default;
};
QV_JSON_RECORD(ContainerStatus, QV_FIELD(ContainerID), QV_FIELD(PID), QV_FIELD(ExitCode));

struct PortStatus {
  std::vector<PortConfig> Ports;

  friend bool operator==(const PortStatus&, const PortStatus&) = default;
};
QV_JSON_RECORD(PortStatus, QV_FIELD(Ports, OmitEmpty));

struct TaskStatus {
  Time Timestamp;
  std::string State;  // "new", "pending", "running", "complete", "failed", ...
  std::string Message;
  std::string Err;
  std::optional<drove::ContainerStatus> ContainerStatus;
  drove::PortStatus PortStatus;

  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};
QV_JSON_RECORD(TaskStatus, QV_FIELD(Timestamp), QV_FIELD(State, OmitEmpty), QV_FIELD(Message, OmitEmpty),
               QV_FIELD(Err, OmitEmpty), QV_FIELD(ContainerStatus, OmitEmpty), QV_FIELD(PortStatus));

// A cluster volume mounted into a task.
struct VolumeAttachment {
  std::string ID;
  std::string Source;
  std::string Target;

  friend bool operator==(const VolumeAttachment&, const VolumeAttachment&) = default;
};
QV_JSON_RECORD(VolumeAttachment, QV_FIELD(ID, OmitEmpty), QV_FIELD(Source, OmitEmpty), QV_FIELD(Target, OmitEmpty));

struct Task : Meta, Annotations {
  std::string ID;
  TaskSpec Spec;
  std::string ServiceID;
  int64_t Slot = 0;
  std::string NodeID;
  TaskStatus Status;
  std::string DesiredState;
  std::vector<NetworkAttachment> NetworksAttachments;
  std::vector<GenericResource> GenericResources;
  // The run of a job this task belongs to.
  std::optional<drove::Version> JobIteration;
  std::vector<VolumeAttachment> Volumes;  // written (null when empty)

  friend bool operator==(const Task&, const Task&) = default;
};
QV_JSON_RECORD(Task, QV_FIELD(ID), QV_EMBED(Meta), QV_EMBED(Annotations), QV_FIELD(Spec),
               QV_FIELD(ServiceID, OmitEmpty), QV_FIELD(Slot, OmitEmpty), QV_FIELD(NodeID, OmitEmpty), QV_FIELD(Status),
               QV_FIELD(DesiredState, OmitEmpty), QV_FIELD(NetworksAttachments, OmitEmpty),
               QV_FIELD(GenericResources, OmitEmpty), QV_FIELD(JobIteration, OmitEmpty), QV_FIELD(Volumes));

struct TaskListOptions {
  filters::Args Filters;
};

}  // namespace engine::api::types::drove
