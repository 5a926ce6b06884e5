/*
 * Converts VelkorContext to and from one flat JSON object and supplies the store configuration for
 * the context types. Decoding sends "Description" to its own field and every other key to
 * AdditionalFields; encoding merges the two again.
 */
#include "engine/cli/context/store/velkor_context.h"

#include "engine/cli/context/store/any_codec.h"

namespace engine::cli::context::store {

// Callers build these without the codec: their Any::Of lives here.
template Any Any::Of<VelkorContext>(VelkorContext);
template Any Any::Of<EndpointMetaBase>(EndpointMetaBase);

void JsonEncode(base::json::Output& out, const VelkorContext& c) {
  base::json::Value::Object obj;
  if (!c.Description.empty()) obj["Description"] = base::json::Value(c.Description);
  for (const auto& [k, v] : c.AdditionalFields) obj[k] = v;
  out.WriteValue(base::json::Value(std::move(obj)));
}

base::Error JsonDecode(base::json::Input& in, VelkorContext* c) {
  if (!in.BeginObject("VelkorContext")) return base::Error();
  std::string key;
  while (in.NextKey(&key)) {
    // Matched with case: "description" is an additional field.
    if (key == "Description") {
      base::json::FieldScope scope(in, "VelkorContext", "Description");
      // The result is not checked here: a value that is no string, such as 42, reaches the caller
      // of Unmarshal as an error through in.
      in.ReadString(&c->Description);
      continue;
    }
    base::json::Value v;
    in.ReadValue(&v);
    // A key that comes twice keeps its last value. key is copied, not moved, because NextKey fills
    // it again.
    c->AdditionalFields.insert_or_assign(key, std::move(v));
  }
  return base::Error();
}

std::string JsonTypeName(base::json::Tag<VelkorContext>) { return "store.VelkorContext"; }

const Config& DefaultContextStoreConfig() {
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  static const Config config =
      NewConfig([] { return Any::Of(VelkorContext{}); },
                {EndpointTypeGetter(VelkorEndpoint, [] { return Any::Of(EndpointMetaBase{}); })});
  return config;
}

}  // namespace engine::cli::context::store
