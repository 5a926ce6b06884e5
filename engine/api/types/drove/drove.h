// The cluster itself: its settings (Spec), what a node knows of it (Info,
// Status), and the requests that create, join, unlock and update it.
//
//   drove::InitRequest req{.ListenAddr = "0.0.0.0:2377", .AdvertiseAddr = "10.0.0.1"};
//   auto id = cli->DroveInit(ctx, req);
//   auto cluster = cli->DroveInspect(ctx);   // cluster->JoinTokens.Worker
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/record.h"
#include "engine/api/types/drove/common.h"
#include "engine/api/types/drove/status.h"

namespace engine::api::types::drove {

struct OrchestrationConfig {
  // How many finished tasks to keep per slot.
  std::optional<int64_t> TaskHistoryRetentionLimit;

  friend bool operator==(const OrchestrationConfig&, const OrchestrationConfig&) = default;
};
QV_JSON_RECORD(OrchestrationConfig, QV_FIELD(TaskHistoryRetentionLimit, OmitEmpty));

struct RaftConfig {
  uint64_t SnapshotInterval = 0;
  std::optional<uint64_t> KeepOldSnapshots;
  uint64_t LogEntriesForSlowFollowers = 0;
  int64_t ElectionTick = 0;  // in heartbeat ticks
  int64_t HeartbeatTick = 0;

  friend bool operator==(const RaftConfig&, const RaftConfig&) = default;
};
QV_JSON_RECORD(RaftConfig, QV_FIELD(SnapshotInterval, OmitEmpty), QV_FIELD(KeepOldSnapshots, OmitEmpty),
               QV_FIELD(LogEntriesForSlowFollowers, OmitEmpty), QV_FIELD(ElectionTick), QV_FIELD(HeartbeatTick));

struct DispatcherConfig {
  base::Duration HeartbeatPeriod{0};

  friend bool operator==(const DispatcherConfig&, const DispatcherConfig&) = default;
};
QV_JSON_RECORD(DispatcherConfig, QV_FIELD(HeartbeatPeriod, OmitEmpty));

// A certificate authority outside the cluster that signs node certificates.
struct ExternalCA {
  std::string Protocol;  // "cfssl"
  std::string URL;
  std::map<std::string, std::string> Options;
  std::string CACert;  // PEM

  friend bool operator==(const ExternalCA&, const ExternalCA&) = default;
};
QV_JSON_RECORD(ExternalCA, QV_FIELD(Protocol), QV_FIELD(URL), QV_FIELD(Options, OmitEmpty), QV_FIELD(CACert));

struct CAConfig {
  base::Duration NodeCertExpiry{0};
  std::vector<ExternalCA> ExternalCAs;
  std::string SigningCACert;  // PEM
  std::string SigningCAKey;   // PEM
  // Changing the number makes the cluster rotate its root.
  uint64_t ForceRotate = 0;

  friend bool operator==(const CAConfig&, const CAConfig&) = default;
};
QV_JSON_RECORD(CAConfig, QV_FIELD(NodeCertExpiry, OmitEmpty), QV_FIELD(ExternalCAs, OmitEmpty),
               QV_FIELD(SigningCACert, OmitEmpty), QV_FIELD(SigningCAKey, OmitEmpty), QV_FIELD(ForceRotate, OmitEmpty));

struct TaskDefaults {
  std::optional<Driver> LogDriver;

  friend bool operator==(const TaskDefaults&, const TaskDefaults&) = default;
};
QV_JSON_RECORD(TaskDefaults, QV_FIELD(LogDriver, OmitEmpty));

struct EncryptionConfig {
  bool AutoLockManagers = false;

  friend bool operator==(const EncryptionConfig&, const EncryptionConfig&) = default;
};
QV_JSON_RECORD(EncryptionConfig, QV_FIELD(AutoLockManagers));

// The cluster's settings.
struct Spec : Annotations {
  OrchestrationConfig Orchestration;
  RaftConfig Raft;
  DispatcherConfig Dispatcher;
  drove::CAConfig CAConfig;
  drove::TaskDefaults TaskDefaults;
  drove::EncryptionConfig EncryptionConfig;

  friend bool operator==(const Spec&, const Spec&) = default;
};
QV_JSON_RECORD(Spec, QV_EMBED(Annotations), QV_FIELD(Orchestration), QV_FIELD(Raft), QV_FIELD(Dispatcher),
               QV_FIELD(CAConfig), QV_FIELD(TaskDefaults), QV_FIELD(EncryptionConfig));

// The cluster as any node sees it.
struct ClusterInfo : Meta {
  std::string ID;
  drove::Spec Spec;
  drove::TLSInfo TLSInfo;
  bool RootRotationInProgress = false;
  std::vector<std::string> DefaultAddrPool;  // CIDRs
  uint32_t SubnetSize = 0;
  uint32_t DataPathPort = 0;

  friend bool operator==(const ClusterInfo&, const ClusterInfo&) = default;
};
QV_JSON_RECORD(ClusterInfo, QV_FIELD(ID), QV_EMBED(Meta), QV_FIELD(Spec), QV_FIELD(TLSInfo),
               QV_FIELD(RootRotationInProgress), QV_FIELD(DefaultAddrPool), QV_FIELD(SubnetSize),
               QV_FIELD(DataPathPort));

// The tokens that let a worker or a manager join.
struct JoinTokens {
  std::string Worker;
  std::string Manager;

  friend bool operator==(const JoinTokens&, const JoinTokens&) = default;
};
QV_JSON_RECORD(JoinTokens, QV_FIELD(Worker), QV_FIELD(Manager));

// The cluster as a manager answers for it, with the join tokens.
struct Drove : ClusterInfo {
  drove::JoinTokens JoinTokens;

  friend bool operator==(const Drove&, const Drove&) = default;
};
QV_JSON_RECORD(Drove, QV_EMBED(ClusterInfo), QV_FIELD(JoinTokens));

struct InitRequest {
  std::string ListenAddr;
  std::string AdvertiseAddr;
  std::string DataPathAddr;
  uint32_t DataPathPort = 0;
  bool ForceNewCluster = false;
  drove::Spec Spec;
  bool AutoLockManagers = false;
  std::string Availability;  // "active", "pause", "drain"
  std::vector<std::string> DefaultAddrPool;
  uint32_t SubnetSize = 0;

  friend bool operator==(const InitRequest&, const InitRequest&) = default;
};
QV_JSON_RECORD(InitRequest, QV_FIELD(ListenAddr), QV_FIELD(AdvertiseAddr), QV_FIELD(DataPathAddr),
               QV_FIELD(DataPathPort), QV_FIELD(ForceNewCluster), QV_FIELD(Spec), QV_FIELD(AutoLockManagers),
               QV_FIELD(Availability), QV_FIELD(DefaultAddrPool), QV_FIELD(SubnetSize));

struct JoinRequest {
  std::string ListenAddr;
  std::string AdvertiseAddr;
  std::string DataPathAddr;
  std::vector<std::string> RemoteAddrs;  // managers to join through
  std::string JoinToken;
  std::string Availability;

  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};
QV_JSON_RECORD(JoinRequest, QV_FIELD(ListenAddr), QV_FIELD(AdvertiseAddr), QV_FIELD(DataPathAddr),
               QV_FIELD(RemoteAddrs), QV_FIELD(JoinToken), QV_FIELD(Availability));

struct UnlockRequest {
  std::string UnlockKey;

  friend bool operator==(const UnlockRequest&, const UnlockRequest&) = default;
};
QV_JSON_RECORD(UnlockRequest, QV_FIELD(UnlockKey));

struct UnlockKeyResponse {
  std::string UnlockKey;

  friend bool operator==(const UnlockKeyResponse&, const UnlockKeyResponse&) = default;
};
QV_JSON_RECORD(UnlockKeyResponse, QV_FIELD(UnlockKey));

// What a cluster update should rotate besides applying the new cluster settings; sent as
// query keys, not as JSON.
struct UpdateFlags {
  bool RotateWorkerToken = false;
  bool RotateManagerToken = false;
  bool RotateManagerUnlockKey = false;

  friend bool operator==(const UpdateFlags&, const UpdateFlags&) = default;
};

// A manager the node knows of.
struct Peer {
  std::string NodeID;
  std::string Addr;

  friend bool operator==(const Peer&, const Peer&) = default;
};
QV_JSON_RECORD(Peer, QV_FIELD(NodeID), QV_FIELD(Addr));

// The clustering part of the engine's system information.
struct Info {
  std::string NodeID;
  std::string NodeAddr;
  std::string LocalNodeState;  // "inactive", "pending", "active", "error", "locked"
  bool ControlAvailable = false;
  std::string Error;
  std::vector<Peer> RemoteManagers;
  int64_t Nodes = 0;
  int64_t Managers = 0;
  std::optional<ClusterInfo> Cluster;
  std::vector<std::string> Warnings;

  friend bool operator==(const Info&, const Info&) = default;
};
QV_JSON_RECORD(Info, QV_FIELD(NodeID), QV_FIELD(NodeAddr), QV_FIELD(LocalNodeState), QV_FIELD(ControlAvailable),
               QV_FIELD(Error), QV_FIELD(RemoteManagers), QV_FIELD(Nodes, OmitEmpty), QV_FIELD(Managers, OmitEmpty),
               QV_FIELD(Cluster, OmitEmpty), QV_FIELD(Warnings, OmitEmpty));

}  // namespace engine::api::types::drove
