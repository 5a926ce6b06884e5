// The routes of the registry HTTP API V2, described as data: for each route
// its path template, and for each method the forms of its request with
// their headers, parameters, bodies and the answers they may get. Built
// once at start; the documentation and the route table of a registry
// server are generated from it.
//
//   const auto& blob = registry::RouteDescriptorsMap().at(registry::RouteNameBlob);
//   blob.Path;                               // "/v2/{name:...}/blobs/{digest:...}"
//   blob.Methods[0].Requests[1].Name;        // "Fetch Blob Part"
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/registry/errcode.h"

namespace re2 {
class RE2;
}

namespace engine::registry {

// The digest format of the OCI image specification: an algorithm, ":" and
// the encoded value (looser than the reference grammar's digest).
inline constexpr char DigestRegexpText[] = "[a-z0-9]+(?:[.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+";

inline constexpr char RouteNameBase[] = "base";
inline constexpr char RouteNameTags[] = "tags";
inline constexpr char RouteNameManifest[] = "manifest";
inline constexpr char RouteNameBlob[] = "blob";
inline constexpr char RouteNameBlobUpload[] = "blob-upload";
inline constexpr char RouteNameBlobUploadChunk[] = "blob-upload-chunk";
inline constexpr char RouteNameCatalog[] = "catalog";

// A header, path or query parameter, or a field of a body.
struct ParameterDescriptor {
  std::string Name;
  std::string Type;  // "string", "integer", "digest", ...
  std::string Description;
  bool Required = false;
  std::string Format;
  std::shared_ptr<const re2::RE2> Regexp;  // none when Format says enough
  std::vector<std::string> Examples;
};

struct BodyDescriptor {
  std::string ContentType;
  std::string Format;  // a sample of the body
};

struct ResponseDescriptor {
  std::string Name;
  std::string Description;
  int StatusCode = 0;
  std::vector<ParameterDescriptor> Headers;
  std::vector<ParameterDescriptor> Fields;
  std::vector<ErrorCode> ErrorCodes;
  BodyDescriptor Body;
};

// One form of a method's request.
struct RequestDescriptor {
  std::string Name;
  std::string Description;
  std::vector<ParameterDescriptor> Headers;
  std::vector<ParameterDescriptor> PathParameters;
  std::vector<ParameterDescriptor> QueryParameters;
  BodyDescriptor Body;
  std::vector<ResponseDescriptor> Successes;
  std::vector<ResponseDescriptor> Failures;
};

struct MethodDescriptor {
  std::string Method;  // "GET", "PUT", ...
  std::string Description;
  std::vector<RequestDescriptor> Requests;
};

struct RouteDescriptor {
  std::string Name;
  // A router template: "/v2/{name:<pattern>}/tags/list".
  std::string Path;
  std::string Entity;  // display name
  std::string Description;
  std::vector<MethodDescriptor> Methods;
};

// Every route, in the order base, tags, manifest, blob, blob-upload,
// blob-upload-chunk, catalog.
const std::vector<RouteDescriptor>& RouteDescriptors();
// The same routes by name (copies).
const std::map<std::string, RouteDescriptor>& RouteDescriptorsMap();

}  // namespace engine::registry
