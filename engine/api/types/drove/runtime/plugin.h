// The plugin form of a cluster task template: which plugin to install on
// each node, from where, with which granted privileges and settings.
//
//   spec.TaskTemplate.PluginSpec = runtime::PluginSpec{.Name = "vol", .Remote = "example/vol:1.0"};
//   spec.TaskTemplate.Runtime = "plugin";
#pragma once

#include <string>
#include <vector>

#include "base/json/record.h"

namespace engine::api::types::drove::runtime {

// A privilege the plugin was granted ("network" -> {"host"}).
struct PluginPrivilege {
  std::string Name;
  std::string Description;
  std::vector<std::string> Value;

  friend bool operator==(const PluginPrivilege&, const PluginPrivilege&) = default;
};
QV_JSON_RECORD(PluginPrivilege, QV_FIELD(Name, "name", OmitEmpty), QV_FIELD(Description, "description", OmitEmpty),
               QV_FIELD(Value, "value", OmitEmpty));

struct PluginSpec {
  std::string Name;
  std::string Remote;  // the image reference to install from
  std::vector<PluginPrivilege> Privileges;
  bool Disabled = false;
  std::vector<std::string> Env;  // "KEY=value"

  friend bool operator==(const PluginSpec&, const PluginSpec&) = default;
};
QV_JSON_RECORD(PluginSpec, QV_FIELD(Name, "name", OmitEmpty), QV_FIELD(Remote, "remote", OmitEmpty),
               QV_FIELD(Privileges, "privileges", OmitEmpty), QV_FIELD(Disabled, "disabled", OmitEmpty),
               QV_FIELD(Env, "env", OmitEmpty));

}  // namespace engine::api::types::drove::runtime
