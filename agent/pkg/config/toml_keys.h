// Small helpers for reading TOML documents with toml++ the way the desktop's
// own files are read: keys matched exactly first, then without regard to
// case, and type names for error messages. Include only from .cpp files that
// already use toml++ (its header is heavy).
#pragma once

#include <strings.h>

#include <string_view>

#include <toml++/toml.h>

namespace agent::config {

// The node of key name in t: the key itself, else one equal to it without
// regard to case; nullptr when there is none.
inline const toml::node* FindKey(const toml::table& t, std::string_view name) {
  if (const toml::node* n = t.get(name)) return n;
  for (auto&& [k, v] : t) {
    std::string_view key = k.str();
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return &v;
  }
  return nullptr;
}

// The name of n's type as an error message gives it ("string", "integer", ...).
inline std::string_view TomlTypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "bool";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "none";
  }
}

}  // namespace agent::config
