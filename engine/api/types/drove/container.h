// The container form of a cluster task template: the image and how to run
// it on whichever node the task lands on, with its privileges, DNS
// settings and the secrets and configs it gets as files.
//
//   drove::ContainerSpec c{.Image = "web:1.2", .Env = {"PORT=80"}};
//   c.Secrets.push_back({.File = drove::SecretReferenceFileTarget{.Name = "key", .Mode = 0400},
//                        .SecretID = id, .SecretName = "key"});
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/record.h"
#include "engine/api/types/container/config.h"
#include "engine/api/types/container/modes.h"
#include "engine/api/types/mount/mount.h"
#include "engine/units/ulimit.h"

namespace engine::api::types::drove {

// The credential spec of a Windows container: from a config, a file or
// the registry (one of them).
struct CredentialSpec {
  std::string Config;
  std::string File;
  std::string Registry;

  friend bool operator==(const CredentialSpec&, const CredentialSpec&) = default;
};
QV_JSON_RECORD(CredentialSpec, QV_FIELD(Config), QV_FIELD(File), QV_FIELD(Registry));

struct SELinuxContext {
  bool Disable = false;
  std::string User;
  std::string Role;
  std::string Type;
  std::string Level;

  friend bool operator==(const SELinuxContext&, const SELinuxContext&) = default;
};
QV_JSON_RECORD(SELinuxContext, QV_FIELD(Disable), QV_FIELD(User), QV_FIELD(Role), QV_FIELD(Type), QV_FIELD(Level));

struct SeccompOpts {
  std::string Mode;              // "default", "unconfined", "custom"
  std::vector<uint8_t> Profile;  // the custom profile's JSON, base64 in JSON

  friend bool operator==(const SeccompOpts&, const SeccompOpts&) = default;
};
QV_JSON_RECORD(SeccompOpts, QV_FIELD(Mode, OmitEmpty), QV_FIELD(Profile, OmitEmpty));

struct AppArmorOpts {
  std::string Mode;  // "default", "disabled"

  friend bool operator==(const AppArmorOpts&, const AppArmorOpts&) = default;
};
QV_JSON_RECORD(AppArmorOpts, QV_FIELD(Mode, OmitEmpty));

struct Privileges {
  std::optional<drove::CredentialSpec> CredentialSpec;  // written (null when absent)
  std::optional<drove::SELinuxContext> SELinuxContext;  // written (null when absent)
  std::optional<SeccompOpts> Seccomp;
  std::optional<AppArmorOpts> AppArmor;
  bool NoNewPrivileges = false;

  friend bool operator==(const Privileges&, const Privileges&) = default;
};
QV_JSON_RECORD(Privileges, QV_FIELD(CredentialSpec), QV_FIELD(SELinuxContext), QV_FIELD(Seccomp, OmitEmpty),
               QV_FIELD(AppArmor, OmitEmpty), QV_FIELD(NoNewPrivileges));

struct DNSConfig {
  std::vector<std::string> Nameservers;
  std::vector<std::string> Search;
  std::vector<std::string> Options;

  friend bool operator==(const DNSConfig&, const DNSConfig&) = default;
};
QV_JSON_RECORD(DNSConfig, QV_FIELD(Nameservers, OmitEmpty), QV_FIELD(Search, OmitEmpty), QV_FIELD(Options, OmitEmpty));

// Where a secret appears in the container, and as whom.
struct SecretReferenceFileTarget {
  std::string Name;
  std::string UID;
  std::string GID;
  uint32_t Mode = 0;  // file mode bits

  friend bool operator==(const SecretReferenceFileTarget&, const SecretReferenceFileTarget&) = default;
};
QV_JSON_RECORD(SecretReferenceFileTarget, QV_FIELD(Name), QV_FIELD(UID), QV_FIELD(GID), QV_FIELD(Mode));

// Where a config appears in the container, and as whom.
struct ConfigReferenceFileTarget {
  std::string Name;
  std::string UID;
  std::string GID;
  uint32_t Mode = 0;  // file mode bits

  friend bool operator==(const ConfigReferenceFileTarget&, const ConfigReferenceFileTarget&) = default;
};
QV_JSON_RECORD(ConfigReferenceFileTarget, QV_FIELD(Name), QV_FIELD(UID), QV_FIELD(GID), QV_FIELD(Mode));

struct SecretReference {
  std::optional<SecretReferenceFileTarget> File;  // written (null when absent)
  std::string SecretID;
  std::string SecretName;

  friend bool operator==(const SecretReference&, const SecretReference&) = default;
};
QV_JSON_RECORD(SecretReference, QV_FIELD(File), QV_FIELD(SecretID), QV_FIELD(SecretName));

// A config given to the runtime itself (a credential spec) rather than as a
// file.
struct ConfigReferenceRuntimeTarget {
  friend bool operator==(const ConfigReferenceRuntimeTarget&, const ConfigReferenceRuntimeTarget&) = default;
};
QV_JSON_RECORD(ConfigReferenceRuntimeTarget);

struct ConfigReference {
  std::optional<ConfigReferenceFileTarget> File;
  std::optional<ConfigReferenceRuntimeTarget> Runtime;
  std::string ConfigID;
  std::string ConfigName;

  friend bool operator==(const ConfigReference&, const ConfigReference&) = default;
};
QV_JSON_RECORD(ConfigReference, QV_FIELD(File, OmitEmpty), QV_FIELD(Runtime, OmitEmpty), QV_FIELD(ConfigID),
               QV_FIELD(ConfigName));

struct ContainerSpec {
  std::string Image;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> Command;
  std::vector<std::string> Args;
  std::string Hostname;
  std::vector<std::string> Env;
  std::string Dir;
  std::string User;
  std::vector<std::string> Groups;
  std::optional<drove::Privileges> Privileges;
  std::optional<bool> Init;
  std::string StopSignal;
  bool TTY = false;
  bool OpenStdin = false;
  bool ReadOnly = false;
  std::vector<mount::Mount> Mounts;
  std::optional<base::Duration> StopGracePeriod;
  std::optional<container::HealthcheckConfig> Healthcheck;
  // "IP host..." lines as in /etc/hosts.
  std::vector<std::string> Hosts;
  std::optional<drove::DNSConfig> DNSConfig;
  std::vector<SecretReference> Secrets;
  std::vector<ConfigReference> Configs;
  container::Isolation Isolation;
  std::map<std::string, std::string> Sysctls;
  std::vector<std::string> CapabilityAdd;
  std::vector<std::string> CapabilityDrop;
  std::vector<units::Ulimit> Ulimits;
  int64_t OomScoreAdj = 0;

  friend bool operator==(const ContainerSpec&, const ContainerSpec&) = default;
};
QV_JSON_RECORD(ContainerSpec, QV_FIELD(Image, OmitEmpty), QV_FIELD(Labels, OmitEmpty), QV_FIELD(Command, OmitEmpty),
               QV_FIELD(Args, OmitEmpty), QV_FIELD(Hostname, OmitEmpty), QV_FIELD(Env, OmitEmpty),
               QV_FIELD(Dir, OmitEmpty), QV_FIELD(User, OmitEmpty), QV_FIELD(Groups, OmitEmpty),
               QV_FIELD(Privileges, OmitEmpty), QV_FIELD(Init, OmitEmpty), QV_FIELD(StopSignal, OmitEmpty),
               QV_FIELD(TTY, OmitEmpty), QV_FIELD(OpenStdin, OmitEmpty), QV_FIELD(ReadOnly, OmitEmpty),
               QV_FIELD(Mounts, OmitEmpty), QV_FIELD(StopGracePeriod, OmitEmpty), QV_FIELD(Healthcheck, OmitEmpty),
               QV_FIELD(Hosts, OmitEmpty), QV_FIELD(DNSConfig, OmitEmpty), QV_FIELD(Secrets, OmitEmpty),
               QV_FIELD(Configs, OmitEmpty), QV_FIELD(Isolation, OmitEmpty), QV_FIELD(Sysctls, OmitEmpty),
               QV_FIELD(CapabilityAdd, OmitEmpty), QV_FIELD(CapabilityDrop, OmitEmpty), QV_FIELD(Ulimits, OmitEmpty),
               QV_FIELD(OomScoreAdj, OmitEmpty));

}  // namespace engine::api::types::drove
