// The records of the signed-in account's organization and of the
// organization's settings, as the cloud API gives them (the client is in
// client.h). The desktop shell shows the organization and keeps it in the
// state file; the settings' private-registry list feeds the configuration.
//
//   std::string title = org.DisplayName();
//   std::vector<std::string> registries = settings.PrivateRegistryURLs();
#pragma once

#include <string>
#include <vector>

#include "base/json/record.h"

namespace agent::organization {

// Thread-safety: plain values; any task may read one nobody changes.
struct RegistryProxy {
  std::string Urls;   // comma-separated registry URLs
  std::string Globs;  // comma-separated image-name globs
  friend bool operator==(const RegistryProxy&, const RegistryProxy&) = default;
};
QV_JSON_RECORD(RegistryProxy, QV_FIELD(Urls, "urls"), QV_FIELD(Globs, "globs"));

struct Settings {
  organization::RegistryProxy RegistryProxy;

  // Urls split at "," with each piece trimmed of white space (empty pieces
  // stay as empty texts); an empty Urls gives no URL.
  std::vector<std::string> PrivateRegistryURLs() const;
  // Globs as they are.
  std::string PrivateRegistryGlobs() const { return RegistryProxy.Globs; }
  friend bool operator==(const Settings&, const Settings&) = default;
};
QV_JSON_RECORD(Settings, QV_FIELD(RegistryProxy, "registryProxy"));

struct ID {
  std::string QXC;
  friend bool operator==(const ID&, const ID&) = default;
};
QV_JSON_RECORD(ID, QV_FIELD(QXC, "qxc"));

struct PersonalOrganization {
  std::string Username;
  friend bool operator==(const PersonalOrganization&, const PersonalOrganization&) = default;
};
QV_JSON_RECORD(PersonalOrganization, QV_FIELD(Username, "username"));

struct VelkorOrganization {
  std::string OrgName;
  friend bool operator==(const VelkorOrganization&, const VelkorOrganization&) = default;
};
QV_JSON_RECORD(VelkorOrganization, QV_FIELD(OrgName, "orgname"));

struct Organization {
  organization::ID ID;
  std::string Name;
  bool Enabled = false;
  std::string Type;  // "VELKOR", "VELKOR_PERSONAL_ACCOUNT", ...
  PersonalOrganization Personal;
  VelkorOrganization Velkor;

  // Name; without one, the engine organization's name for "VELKOR", the
  // personal user name for "VELKOR_PERSONAL_ACCOUNT", else "".
  std::string DisplayName() const;
  friend bool operator==(const Organization&, const Organization&) = default;
};
QV_JSON_RECORD(Organization, QV_FIELD(ID, "id"), QV_FIELD(Name, "name"), QV_FIELD(Enabled, "enabled"),
               QV_FIELD(Type, "type"), QV_FIELD(Personal, "personal"), QV_FIELD(Velkor, "velkor"));

}  // namespace agent::organization
