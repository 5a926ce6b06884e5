// Manifests by media type: every manifest format offers what it refers to
// and its exact bytes, and registers a reader for its media type, so that
// bytes fetched with a Content-Type become the right manifest.
//
//   auto [m, desc, err] = registry::UnmarshalManifest(contentType, body);
//   if (err) return err;
//   for (const auto& d : m->References()) fetch(d.Digest);
//
// The four formats of manifestlist.h, ocischema.h and schema2.h are
// registered at start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "engine/registry/descriptor.h"

namespace engine::registry {

// Any manifest format.
class Manifest {
 public:
  virtual ~Manifest() = default;
  // The content the manifest refers to, in its order.
  virtual std::vector<Descriptor> References() const = 0;
  // The media type and the exact bytes to serve; the error is always none
  // for the formats here.
  virtual std::tuple<std::string, std::string, base::Error> Payload() const = 0;
};

// A manifest read from bytes, the descriptor of those bytes (the media type
// registered, their size, their sha256 digest), or an error and nothing.
using UnmarshalResult = std::tuple<std::shared_ptr<Manifest>, Descriptor, base::Error>;
using UnmarshalFunc = std::function<UnmarshalResult(std::string_view bytes)>;

// Adds a reader for mediaType. Fails, leaving the entry as it was, with
// "manifest media type registration would overwrite existing: <mediaType>".
[[nodiscard]] base::Error RegisterManifestSchema(const std::string& mediaType, UnmarshalFunc u);

// Reads bytes with the reader registered for mediaType. Fails with
// "unsupported manifest media type: <mediaType>" when there is none, or the
// reader's error.
UnmarshalResult UnmarshalManifest(std::string_view mediaType, std::string_view bytes);

// The start of every manifest. MediaType is written only when set.
struct Versioned {
  int SchemaVersion = 0;
  std::string MediaType;

  friend bool operator==(const Versioned&, const Versioned&) = default;
};
QV_JSON_RECORD(Versioned, QV_FIELD(SchemaVersion, "schemaVersion"), QV_FIELD(MediaType, "mediaType", OmitEmpty));

// The descriptor of bytes under mediaType: their size and sha256 digest.
Descriptor DescriptorOf(std::string_view mediaType, std::string_view bytes);

}  // namespace engine::registry
