// The cluster's nodes: what each one is (its spec: role and availability),
// what it offers (its description: platform, resources, engine, plugins)
// and how it is doing (status, and for managers their manager status).
//
//   auto nodes = cli->NodeList(ctx, {});
//   for (const auto& n : *nodes) if (n.ManagerStatus && n.ManagerStatus->Leader) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/drove/common.h"
#include "engine/api/types/filters/args.h"

namespace engine::api::types::drove {

struct NodeSpec : Annotations {
  std::string Role;          // "worker", "manager"
  std::string Availability;  // "active", "pause", "drain"

  friend bool operator==(const NodeSpec&, const NodeSpec&) = default;
};
QV_JSON_RECORD(NodeSpec, QV_EMBED(Annotations), QV_FIELD(Role, OmitEmpty), QV_FIELD(Availability, OmitEmpty));

// A resource a node has many named units of ("gpu" -> "UUID1").
struct NamedGenericResource {
  std::string Kind;
  std::string Value;

  friend bool operator==(const NamedGenericResource&, const NamedGenericResource&) = default;
};
QV_JSON_RECORD(NamedGenericResource, QV_FIELD(Kind, OmitEmpty), QV_FIELD(Value, OmitEmpty));

// A resource a node has a count of ("ssd" -> 3).
struct DiscreteGenericResource {
  std::string Kind;
  int64_t Value = 0;

  friend bool operator==(const DiscreteGenericResource&, const DiscreteGenericResource&) = default;
};
QV_JSON_RECORD(DiscreteGenericResource, QV_FIELD(Kind, OmitEmpty), QV_FIELD(Value, OmitEmpty));

// One of the two forms of a user-defined resource.
struct GenericResource {
  std::optional<NamedGenericResource> NamedResourceSpec;
  std::optional<DiscreteGenericResource> DiscreteResourceSpec;

  friend bool operator==(const GenericResource&, const GenericResource&) = default;
};
QV_JSON_RECORD(GenericResource, QV_FIELD(NamedResourceSpec, OmitEmpty), QV_FIELD(DiscreteResourceSpec, OmitEmpty));

struct Resources {
  int64_t NanoCPUs = 0;  // CPUs in units of 1e-9
  int64_t MemoryBytes = 0;
  std::vector<GenericResource> GenericResources;

  friend bool operator==(const Resources&, const Resources&) = default;
};
QV_JSON_RECORD(Resources, QV_FIELD(NanoCPUs, OmitEmpty), QV_FIELD(MemoryBytes, OmitEmpty),
               QV_FIELD(GenericResources, OmitEmpty));

// A plugin the node's engine has ("Volume" / "local").
struct PluginDescription {
  std::string Type;
  std::string Name;

  friend bool operator==(const PluginDescription&, const PluginDescription&) = default;
};
QV_JSON_RECORD(PluginDescription, QV_FIELD(Type, OmitEmpty), QV_FIELD(Name, OmitEmpty));

struct EngineDescription {
  std::string EngineVersion;
  std::map<std::string, std::string> Labels;
  std::vector<PluginDescription> Plugins;

  friend bool operator==(const EngineDescription&, const EngineDescription&) = default;
};
QV_JSON_RECORD(EngineDescription, QV_FIELD(EngineVersion, OmitEmpty), QV_FIELD(Labels, OmitEmpty),
               QV_FIELD(Plugins, OmitEmpty));

// A storage plugin of the node and what it can reach.
struct NodeCSIInfo {
  std::string PluginName;
  std::string NodeID;
  int64_t MaxVolumesPerNode = 0;
  std::optional<Topology> AccessibleTopology;

  friend bool operator==(const NodeCSIInfo&, const NodeCSIInfo&) = default;
};
QV_JSON_RECORD(NodeCSIInfo, QV_FIELD(PluginName, OmitEmpty), QV_FIELD(NodeID, OmitEmpty),
               QV_FIELD(MaxVolumesPerNode, OmitEmpty), QV_FIELD(AccessibleTopology, OmitEmpty));

struct NodeDescription {
  std::string Hostname;
  drove::Platform Platform;
  drove::Resources Resources;
  EngineDescription Engine;
  drove::TLSInfo TLSInfo;
  std::vector<NodeCSIInfo> CSIInfo;

  friend bool operator==(const NodeDescription&, const NodeDescription&) = default;
};
QV_JSON_RECORD(NodeDescription, QV_FIELD(Hostname, OmitEmpty), QV_FIELD(Platform), QV_FIELD(Resources),
               QV_FIELD(Engine), QV_FIELD(TLSInfo), QV_FIELD(CSIInfo, OmitEmpty));

struct NodeStatus {
  std::string State;  // "unknown", "down", "ready", "disconnected"
  std::string Message;
  std::string Addr;

  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};
QV_JSON_RECORD(NodeStatus, QV_FIELD(State, OmitEmpty), QV_FIELD(Message, OmitEmpty), QV_FIELD(Addr, OmitEmpty));

struct ManagerStatus {
  bool Leader = false;
  std::string Reachability;  // "unknown", "unreachable", "reachable"
  std::string Addr;

  friend bool operator==(const ManagerStatus&, const ManagerStatus&) = default;
};
QV_JSON_RECORD(ManagerStatus, QV_FIELD(Leader, OmitEmpty), QV_FIELD(Reachability, OmitEmpty),
               QV_FIELD(Addr, OmitEmpty));

struct Node : Meta {
  std::string ID;
  NodeSpec Spec;
  NodeDescription Description;
  NodeStatus Status;
  std::optional<drove::ManagerStatus> ManagerStatus;  // managers only

  friend bool operator==(const Node&, const Node&) = default;
};
QV_JSON_RECORD(Node, QV_FIELD(ID), QV_EMBED(Meta), QV_FIELD(Spec), QV_FIELD(Description), QV_FIELD(Status),
               QV_FIELD(ManagerStatus, OmitEmpty));

struct NodeListOptions {
  filters::Args Filters;
};

struct NodeRemoveOptions {
  bool Force = false;
};

}  // namespace engine::api::types::drove
