// Services: what the cluster runs (a task template, how many of it, how to
// roll out changes and which ports to publish), what it reports back about
// a service, and the options of the service operations.
//
//   drove::ServiceSpec spec;
//   spec.Name = "web";
//   spec.TaskTemplate.ContainerSpec = drove::ContainerSpec{.Image = "web:1.2"};
//   spec.Mode.Replicated = drove::ReplicatedService{.Replicas = 3};
//   auto [created, err] = cli->ServiceCreate(ctx, spec, {.QueryRegistry = true});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/record.h"
#include "engine/api/types/drove/common.h"
#include "engine/api/types/drove/network.h"
#include "engine/api/types/drove/task.h"
#include "engine/api/types/filters/args.h"

namespace engine::api::types::drove {

// A fixed number of tasks.
struct ReplicatedService {
  std::optional<uint64_t> Replicas;

  friend bool operator==(const ReplicatedService&, const ReplicatedService&) = default;
};
QV_JSON_RECORD(ReplicatedService, QV_FIELD(Replicas, OmitEmpty));

// One task on every node.
struct GlobalService {
  friend bool operator==(const GlobalService&, const GlobalService&) = default;
};
QV_JSON_RECORD(GlobalService);

// Tasks that run to completion, a number of them at a time.
struct ReplicatedJob {
  std::optional<uint64_t> MaxConcurrent;
  std::optional<uint64_t> TotalCompletions;

  friend bool operator==(const ReplicatedJob&, const ReplicatedJob&) = default;
};
QV_JSON_RECORD(ReplicatedJob, QV_FIELD(MaxConcurrent, OmitEmpty), QV_FIELD(TotalCompletions, OmitEmpty));

// One task to completion on every node.
struct GlobalJob {
  friend bool operator==(const GlobalJob&, const GlobalJob&) = default;
};
QV_JSON_RECORD(GlobalJob);

// How a service is scheduled; one of the four is set.
struct ServiceMode {
  std::optional<ReplicatedService> Replicated;
  std::optional<GlobalService> Global;
  std::optional<drove::ReplicatedJob> ReplicatedJob;
  std::optional<drove::GlobalJob> GlobalJob;

  friend bool operator==(const ServiceMode&, const ServiceMode&) = default;
};
QV_JSON_RECORD(ServiceMode, QV_FIELD(Replicated, OmitEmpty), QV_FIELD(Global, OmitEmpty),
               QV_FIELD(ReplicatedJob, OmitEmpty), QV_FIELD(GlobalJob, OmitEmpty));

// How changes (or a rollback) roll out over the tasks.
struct UpdateConfig {
  uint64_t Parallelism = 0;  // tasks at a time; 0 means all
  base::Duration Delay{0};
  std::string FailureAction;  // "pause", "continue", "rollback"
  base::Duration Monitor{0};
  float MaxFailureRatio = 0;
  std::string Order;  // "stop-first", "start-first"

  friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
};
QV_JSON_RECORD(UpdateConfig, QV_FIELD(Parallelism), QV_FIELD(Delay, OmitEmpty), QV_FIELD(FailureAction, OmitEmpty),
               QV_FIELD(Monitor, OmitEmpty), QV_FIELD(MaxFailureRatio), QV_FIELD(Order));

// How the service is reached: a virtual IP or DNS round robin, and its ports.
struct EndpointSpec {
  std::string Mode;  // "vip", "dnsrr"
  std::vector<PortConfig> Ports;

  friend bool operator==(const EndpointSpec&, const EndpointSpec&) = default;
};
QV_JSON_RECORD(EndpointSpec, QV_FIELD(Mode, OmitEmpty), QV_FIELD(Ports, OmitEmpty));

struct EndpointVirtualIP {
  std::string NetworkID;
  std::string Addr;

  friend bool operator==(const EndpointVirtualIP&, const EndpointVirtualIP&) = default;
};
QV_JSON_RECORD(EndpointVirtualIP, QV_FIELD(NetworkID, OmitEmpty), QV_FIELD(Addr, OmitEmpty));

// How the service is reached, as the cluster set it up.
struct Endpoint {
  EndpointSpec Spec;
  std::vector<PortConfig> Ports;
  std::vector<EndpointVirtualIP> VirtualIPs;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
QV_JSON_RECORD(Endpoint, QV_FIELD(Spec), QV_FIELD(Ports, OmitEmpty), QV_FIELD(VirtualIPs, OmitEmpty));

struct ServiceSpec : Annotations {
  TaskSpec TaskTemplate;
  ServiceMode Mode;
  std::optional<drove::UpdateConfig> UpdateConfig;
  std::optional<drove::UpdateConfig> RollbackConfig;
  std::vector<NetworkAttachmentConfig> Networks;
  std::optional<drove::EndpointSpec> EndpointSpec;

  friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};
QV_JSON_RECORD(ServiceSpec, QV_EMBED(Annotations), QV_FIELD(TaskTemplate), QV_FIELD(Mode),
               QV_FIELD(UpdateConfig, OmitEmpty), QV_FIELD(RollbackConfig, OmitEmpty), QV_FIELD(Networks, OmitEmpty),
               QV_FIELD(EndpointSpec, OmitEmpty));

// Where a rolling update (or rollback) stands.
struct UpdateStatus {
  std::string State;  // "updating", "paused", "completed", "rollback_started", ...
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
  std::string Message;

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};
QV_JSON_RECORD(UpdateStatus, QV_FIELD(State, OmitEmpty), QV_FIELD(StartedAt, OmitEmpty),
               QV_FIELD(CompletedAt, OmitEmpty), QV_FIELD(Message, OmitEmpty));

// Task counts, when the list was asked for them.
struct ServiceStatus {
  uint64_t RunningTasks = 0;
  uint64_t DesiredTasks = 0;
  uint64_t CompletedTasks = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};
QV_JSON_RECORD(ServiceStatus, QV_FIELD(RunningTasks), QV_FIELD(DesiredTasks), QV_FIELD(CompletedTasks));

// The current run of a job.
struct JobStatus {
  drove::Version JobIteration;
  Time LastExecution;

  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};
QV_JSON_RECORD(JobStatus, QV_FIELD(JobIteration), QV_FIELD(LastExecution));

struct Service : Meta {
  std::string ID;
  ServiceSpec Spec;
  std::optional<ServiceSpec> PreviousSpec;
  drove::Endpoint Endpoint;
  std::optional<drove::UpdateStatus> UpdateStatus;
  std::optional<drove::ServiceStatus> ServiceStatus;
  std::optional<drove::JobStatus> JobStatus;

  friend bool operator==(const Service&, const Service&) = default;
};
QV_JSON_RECORD(Service, QV_FIELD(ID), QV_EMBED(Meta), QV_FIELD(Spec), QV_FIELD(PreviousSpec, OmitEmpty),
               QV_FIELD(Endpoint), QV_FIELD(UpdateStatus, OmitEmpty), QV_FIELD(ServiceStatus, OmitEmpty),
               QV_FIELD(JobStatus, OmitEmpty));

struct ServiceCreateResponse {
  std::string ID;
  std::vector<std::string> Warnings;  // written (null when empty)

  friend bool operator==(const ServiceCreateResponse&, const ServiceCreateResponse&) = default;
};
QV_JSON_RECORD(ServiceCreateResponse, QV_FIELD(ID, OmitEmpty), QV_FIELD(Warnings));

struct ServiceUpdateResponse {
  std::vector<std::string> Warnings;

  friend bool operator==(const ServiceUpdateResponse&, const ServiceUpdateResponse&) = default;
};
QV_JSON_RECORD(ServiceUpdateResponse, QV_FIELD(Warnings));

struct ServiceCreateOptions {
  // Registry credentials already encoded for "X-Registry-Auth"; passed on
  // unchanged.
  std::string EncodedRegistryAuth;
  // Pin the image's digest and platforms by asking its registry (through
  // the engine) before creating.
  bool QueryRegistry = false;
};

struct ServiceUpdateOptions {
  std::string EncodedRegistryAuth;
  // "spec" or "previous-spec": where the engine takes credentials from
  // when none are given.
  std::string RegistryAuthFrom;
  // "previous" rolls back to the previous spec.
  std::string Rollback;
  bool QueryRegistry = false;
};

struct ServiceInspectOptions {
  bool InsertDefaults = false;
};

struct ServiceListOptions {
  filters::Args Filters;
  // Ask for each service's task counts (ServiceStatus).
  bool Status = false;
};

}  // namespace engine::api::types::drove
