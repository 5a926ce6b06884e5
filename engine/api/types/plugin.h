// Engine plugins as the engine describes them (what a plugin is, what it
// asks for, how it is set up), the privileges it wants granted, and the
// options of the plugin operations.
//
//   auto plugins = cli->PluginList(ctx, {});
//   for (const auto& p : *plugins) if (p.Enabled) show(p.Name, p.Config.Interface.Types);
//   types::PluginInstallOptions o{.RemoteRef = "example/vol:1.0", .AcceptAllPermissions = true};
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/result.h"

namespace engine::api::types {

// One kind of interface a plugin serves: "<prefix>.<capability>/<version>",
// such as "velkor.volumedriver/1.0". JSON carries the text.
struct PluginInterfaceType {
  std::string Capability;
  std::string Prefix;
  std::string Version;

  // "<Prefix>.<Capability>/<Version>".
  std::string String() const;

  friend bool operator==(const PluginInterfaceType&, const PluginInterfaceType&) = default;
};

// Written as the JSON string of String(). Read from a JSON string taken as
// it is (not unescaped): Prefix is what comes before the last "." that
// precedes the first "/", Capability what follows it up to that "/", and
// Version what follows the "/". Anything but a string fails the whole
// decode with "<raw, quoted> is not a plugin interface type".
void JsonEncode(base::json::Output& out, const PluginInterfaceType& t);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, PluginInterfaceType* t);
std::string JsonTypeName(base::json::Tag<PluginInterfaceType>);

struct PluginConfigArgs {
  std::string Description;
  std::string Name;
  std::vector<std::string> Settable;
  std::vector<std::string> Value;

  friend bool operator==(const PluginConfigArgs&, const PluginConfigArgs&) = default;
};
QV_JSON_RECORD(PluginConfigArgs, QV_FIELD(Description), QV_FIELD(Name), QV_FIELD(Settable), QV_FIELD(Value));

struct PluginEnv {
  std::string Description;
  std::string Name;
  std::vector<std::string> Settable;
  std::optional<std::string> Value;

  friend bool operator==(const PluginEnv&, const PluginEnv&) = default;
};
QV_JSON_RECORD(PluginEnv, QV_FIELD(Description), QV_FIELD(Name), QV_FIELD(Settable), QV_FIELD(Value));

struct PluginDevice {
  std::string Description;
  std::string Name;
  std::optional<std::string> Path;
  std::vector<std::string> Settable;

  friend bool operator==(const PluginDevice&, const PluginDevice&) = default;
};
QV_JSON_RECORD(PluginDevice, QV_FIELD(Description), QV_FIELD(Name), QV_FIELD(Path), QV_FIELD(Settable));

struct PluginMount {
  std::string Description;
  std::string Destination;
  std::string Name;
  std::vector<std::string> Options;
  std::vector<std::string> Settable;
  std::optional<std::string> Source;
  std::string Type;

  friend bool operator==(const PluginMount&, const PluginMount&) = default;
};
QV_JSON_RECORD(PluginMount, QV_FIELD(Description), QV_FIELD(Destination), QV_FIELD(Name), QV_FIELD(Options),
               QV_FIELD(Settable), QV_FIELD(Source), QV_FIELD(Type));

// What the user has set: arguments, devices, environment and mounts.
struct PluginSettings {
  std::vector<std::string> Args;
  std::vector<PluginDevice> Devices;
  std::vector<std::string> Env;
  std::vector<PluginMount> Mounts;

  friend bool operator==(const PluginSettings&, const PluginSettings&) = default;
};
QV_JSON_RECORD(PluginSettings, QV_FIELD(Args), QV_FIELD(Devices), QV_FIELD(Env), QV_FIELD(Mounts));

// How the engine talks to the plugin.
struct PluginConfigInterface {
  std::string ProtocolScheme;  // "moby.plugins.http/v1"
  std::string Socket;
  std::vector<PluginInterfaceType> Types;

  friend bool operator==(const PluginConfigInterface&, const PluginConfigInterface&) = default;
};
QV_JSON_RECORD(PluginConfigInterface, QV_FIELD(ProtocolScheme, OmitEmpty), QV_FIELD(Socket), QV_FIELD(Types));

struct PluginConfigLinux {
  bool AllowAllDevices = false;
  std::vector<std::string> Capabilities;
  std::vector<PluginDevice> Devices;

  friend bool operator==(const PluginConfigLinux&, const PluginConfigLinux&) = default;
};
QV_JSON_RECORD(PluginConfigLinux, QV_FIELD(AllowAllDevices), QV_FIELD(Capabilities), QV_FIELD(Devices));

struct PluginConfigNetwork {
  std::string Type;

  friend bool operator==(const PluginConfigNetwork&, const PluginConfigNetwork&) = default;
};
QV_JSON_RECORD(PluginConfigNetwork, QV_FIELD(Type));

// The user the plugin runs as; left out of the JSON when both ids are 0.
struct PluginConfigUser {
  uint32_t GID = 0;
  uint32_t UID = 0;

  friend bool operator==(const PluginConfigUser&, const PluginConfigUser&) = default;
};
void JsonEncode(base::json::Output& out, const PluginConfigUser& u);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, PluginConfigUser* u);
bool JsonIsEmpty(const PluginConfigUser& u);
std::string JsonTypeName(base::json::Tag<PluginConfigUser>);

// The plugin image's layers.
struct PluginConfigRootfs {
  std::vector<std::string> DiffIds;
  std::string Type;  // "layers"

  friend bool operator==(const PluginConfigRootfs&, const PluginConfigRootfs&) = default;
};
QV_JSON_RECORD(PluginConfigRootfs, QV_FIELD(DiffIds, "diff_ids"), QV_FIELD(Type, "type", OmitEmpty));

// What the plugin's author declared it needs and offers.
struct PluginConfig {
  PluginConfigArgs Args;
  std::string Description;
  std::string VelkorVersion;  // the engine version it was built with
  std::string Documentation;
  std::vector<std::string> Entrypoint;
  std::vector<PluginEnv> Env;
  PluginConfigInterface Interface;
  bool IpcHost = false;
  PluginConfigLinux Linux;
  std::vector<PluginMount> Mounts;
  PluginConfigNetwork Network;
  bool PidHost = false;
  std::string PropagatedMount;
  PluginConfigUser User;
  std::string WorkDir;
  std::optional<PluginConfigRootfs> Rootfs;

  friend bool operator==(const PluginConfig&, const PluginConfig&) = default;
};
QV_JSON_RECORD(PluginConfig, QV_FIELD(Args), QV_FIELD(Description), QV_FIELD(VelkorVersion, OmitEmpty),
               QV_FIELD(Documentation), QV_FIELD(Entrypoint), QV_FIELD(Env), QV_FIELD(Interface), QV_FIELD(IpcHost),
               QV_FIELD(Linux), QV_FIELD(Mounts), QV_FIELD(Network), QV_FIELD(PidHost), QV_FIELD(PropagatedMount),
               QV_FIELD(User, OmitEmpty), QV_FIELD(WorkDir), QV_FIELD(Rootfs, "rootfs", OmitEmpty));

struct Plugin {
  PluginConfig Config;
  bool Enabled = false;
  std::string ID;  // JSON "Id"
  std::string Name;
  std::string PluginReference;  // the image reference it was installed from
  PluginSettings Settings;

  friend bool operator==(const Plugin&, const Plugin&) = default;
};
QV_JSON_RECORD(Plugin, QV_FIELD(Config), QV_FIELD(Enabled), QV_FIELD(ID, "Id", OmitEmpty), QV_FIELD(Name),
               QV_FIELD(PluginReference, OmitEmpty), QV_FIELD(Settings));

using PluginsListResponse = std::vector<Plugin>;

// A privilege a plugin asks for ("network" -> {"host"}).
struct PluginPrivilege {
  std::string Name;
  std::string Description;
  std::vector<std::string> Value;

  friend bool operator==(const PluginPrivilege&, const PluginPrivilege&) = default;
};
QV_JSON_RECORD(PluginPrivilege, QV_FIELD(Name), QV_FIELD(Description), QV_FIELD(Value));

// The privileges a plugin asks for, sent and received as a JSON list.
using PluginPrivileges = std::vector<PluginPrivilege>;

// Orders privileges by Name, byte-wise. The Value lists of two privileges
// are sorted whenever the two change places, so a privilege that never
// moves keeps its Value order (the engine compares the lists as given).
void SortPluginPrivileges(PluginPrivileges& privileges);

struct PluginInstallOptions {
  // Leave the plugin disabled after installing.
  bool Disabled = false;
  // Grant whatever the plugin asks for without asking AcceptPermissionsFunc.
  bool AcceptAllPermissions = false;
  // Registry credentials already encoded for "X-Registry-Auth"; passed on
  // unchanged.
  std::string RegistryAuth;
  // The image reference to pull the plugin from.
  std::string RemoteRef;
  // Asked for new encoded credentials when the registry refuses the ones
  // given; they serve only the repeated privileges request.
  std::function<base::Result<std::string>(const base::Context& ctx)> PrivilegeFunc;
  // Asked whether the privileges are granted (not when none are asked for).
  std::function<base::Result<bool>(const base::Context& ctx, const PluginPrivileges& privileges)> AcceptPermissionsFunc;
  // Settings to apply after the pull, as PluginSet takes them ("KEY=value").
  std::vector<std::string> Args;
};

struct PluginEnableOptions {
  int Timeout = 0;  // seconds
};

struct PluginDisableOptions {
  bool Force = false;
};

struct PluginRemoveOptions {
  bool Force = false;
};

struct PluginCreateOptions {
  std::string RepoName;
};

}  // namespace engine::api::types
