/*
 * Gives ports, port maps and port sets their JSON forms. Both containers become objects keyed by
 * port text, written in the container's sorted order, so equal contents give equal text. Decoding
 * adds to the target without clearing it first.
 */
#include "base/json/codec.h"
#include "engine/connections/nat/nat.h"

namespace engine::connections::nat {

void JsonEncode(base::json::Output& out, const Port& p) { out.String(p.str()); }

base::Error JsonDecode(base::json::Input& in, Port* p) {
  std::string s;
  // A failed read leaves the port as it was.
  if (in.ReadString(&s, "nat.Port")) *p = Port(std::move(s));
  return base::Error();
}

bool JsonIsEmpty(const Port& p) { return p.str().empty(); }

void JsonEncode(base::json::Output& out, const PortMap& m) {
  out.BeginObject();
  for (const auto& [port, bindings] : m) {
    out.Key(port.str());
    // Always keeps a port without bindings in the output, as in `"80/tcp":null`.
    base::json::Codec<std::vector<PortBinding>>::Encode(out, bindings, base::json::Always);
  }
  out.EndObject();
}

base::Error JsonDecode(base::json::Input& in, PortMap* m) {
  // No error is returned here, but an array in place of the object still makes Unmarshal fail.
  if (!in.BeginObject("nat.PortMap")) return base::Error();
  std::string key;
  while (in.NextKey(&key)) {
    std::vector<PortBinding> bindings;
    if (auto err = base::json::Codec<std::vector<PortBinding>>::Decode(in, &bindings)) return err;
    // A repeated key replaces the earlier bindings, so the last one wins.
    m->insert_or_assign(Port(key), std::move(bindings));
  }
  return base::Error();
}

bool JsonIsEmpty(const PortMap& m) { return m.empty(); }

std::string JsonTypeName(base::json::Tag<PortMap>) { return "nat.PortMap"; }

void JsonEncode(base::json::Output& out, const PortSet& s) {
  out.BeginObject();
  for (const auto& port : s) {
    out.Key(port.str());
    out.BeginObject();
    out.EndObject();
  }
  out.EndObject();
}

base::Error JsonDecode(base::json::Input& in, PortSet* s) {
  if (!in.BeginObject("nat.PortSet")) return base::Error();
  std::string key;
  while (in.NextKey(&key)) {
    in.Skip();  // the values carry nothing
    s->insert(Port(key));
  }
  return base::Error();
}

// Lets an OmitEmpty field drop an empty set.
bool JsonIsEmpty(const PortSet& s) { return s.empty(); }

std::string JsonTypeName(base::json::Tag<PortSet>) { return "nat.PortSet"; }

}  // namespace engine::connections::nat
