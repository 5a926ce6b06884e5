#include "engine/api/types/plugin.h"

#include <algorithm>
#include <utility>

#include "base/json/codec.h"

namespace engine::api::types {

std::string PluginInterfaceType::String() const { return Prefix + "." + Capability + "/" + Version; }

void JsonEncode(base::json::Output& out, const PluginInterfaceType& t) { out.String(t.String()); }

base::Error JsonDecode(base::json::Input& in, PluginInterfaceType* t) {
  std::string_view raw = in.ReadRaw();
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"')
    return base::Errorf("{} is not a plugin interface type", base::Quote(raw));
  std::string_view text = raw.substr(1, raw.size() - 2);
  size_t slash = text.find('/');
  std::string_view head = text.substr(0, slash);
  size_t dot = head.rfind('.');
  if (dot == std::string_view::npos) {
    t->Prefix.clear();
    t->Capability = std::string(head);
  } else {
    t->Prefix = std::string(head.substr(0, dot));
    t->Capability = std::string(head.substr(dot + 1));
  }
  t->Version = slash == std::string_view::npos ? std::string() : std::string(text.substr(slash + 1));
  return base::Error();
}

std::string JsonTypeName(base::json::Tag<PluginInterfaceType>) { return "types.PluginInterfaceType"; }

namespace wire {
// PluginConfigUser as it travels; a record of its own so that the ids are
// read and checked like any other field.
struct PluginConfigUser {
  uint32_t GID = 0;
  uint32_t UID = 0;
};
QV_JSON_RECORD(PluginConfigUser, QV_FIELD(GID, OmitEmpty), QV_FIELD(UID, OmitEmpty));
}  // namespace wire

void JsonEncode(base::json::Output& out, const PluginConfigUser& u) {
  base::json::Codec<wire::PluginConfigUser>::Encode(out, wire::PluginConfigUser{u.GID, u.UID}, base::json::Opt{});
}

base::Error JsonDecode(base::json::Input& in, PluginConfigUser* u) {
  wire::PluginConfigUser w{u->GID, u->UID};
  base::Error err = base::json::Codec<wire::PluginConfigUser>::Decode(in, &w);
  u->GID = w.GID;
  u->UID = w.UID;
  return err;
}

bool JsonIsEmpty(const PluginConfigUser& u) { return u.GID == 0 && u.UID == 0; }

std::string JsonTypeName(base::json::Tag<PluginConfigUser>) { return "types.PluginConfigUser"; }

void SortPluginPrivileges(PluginPrivileges& privileges) {
  // Insertion sort by adjacent swaps: an element takes part in a swap only
  // when it really is out of order with another, which is what decides
  // whose Value lists get sorted. The lists are a handful of entries.
  auto swap = [&](size_t i, size_t j) {
    std::sort(privileges[i].Value.begin(), privileges[i].Value.end());
    std::sort(privileges[j].Value.begin(), privileges[j].Value.end());
    std::swap(privileges[i], privileges[j]);
  };
  for (size_t i = 1; i < privileges.size(); ++i)
    for (size_t j = i; j > 0 && privileges[j].Name < privileges[j - 1].Name; --j) swap(j, j - 1);
}

}  // namespace engine::api::types
