// Options of the image operations of the engine client. They shape the
// request (query, headers); none is sent as JSON itself.
//
//   image::PullOptions opts{.RegistryAuth = encodedAuth};
//   opts.PrivilegeFunc = [&](const base::Context& ctx) { return askForCredentials(ctx); };
//   auto stream = cli->ImagePull(ctx, "nginx:1.27", opts);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/request.h"
#include "base/result.h"
#include "engine/api/types/filters/args.h"
#include "engine/api/types/ocispec/ocispec.h"

namespace engine::api::types::image {

// Called once when the registry refuses the credentials given: fresh
// encoded credentials for one more try, or an error that ends the call.
using RequestPrivilegeFunc = std::function<base::Result<std::string>(const base::Context& ctx)>;

// The registry-auth texts below are sent as they are: base64 (URL-safe) of
// the JSON of a registry::AuthConfig, produced by the caller.

struct CreateOptions {
  std::string RegistryAuth;
  // "os[/arch[/variant]]", sent in lower case.
  std::string Platform;
};

struct PullOptions {
  // Every tag of the repository.
  bool All = false;
  std::string RegistryAuth;
  RequestPrivilegeFunc PrivilegeFunc;
  std::string Platform;
};

struct PushOptions {
  bool All = false;
  std::string RegistryAuth;
  RequestPrivilegeFunc PrivilegeFunc;
  // One platform of a multi-platform image (API 1.46).
  std::optional<ocispec::Platform> Platform;
};

// What an import reads: a tar stream, or SourceName naming where the engine
// fetches it ("-" for the stream).
struct ImportSource {
  base::http::BodyPtr Source;
  std::string SourceName;
};

struct ImportOptions {
  std::string Tag;
  std::string Message;
  // Build-file instructions applied to the image ("ENV A=1").
  std::vector<std::string> Changes;
  std::string Platform;
};

struct LoadOptions {
  bool Quiet = false;
  // API 1.48.
  std::vector<ocispec::Platform> Platforms;
};

struct SaveOptions {
  // API 1.48.
  std::vector<ocispec::Platform> Platforms;
};

struct HistoryOptions {
  // API 1.48.
  std::optional<ocispec::Platform> Platform;
};

struct InspectOptions {
  // API 1.48.
  bool Manifests = false;
  // API 1.49.
  std::optional<ocispec::Platform> Platform;
};

struct ListOptions {
  // Intermediate images too.
  bool All = false;
  filters::Args Filters;
  // API 1.42; left out before.
  bool SharedSize = false;
  // Carried, never sent.
  bool ContainerCount = false;
  // API 1.47; left out before.
  bool Manifests = false;
};

struct RemoveOptions {
  std::vector<ocispec::Platform> Platforms;
  bool Force = false;
  bool PruneChildren = false;
};

struct SearchOptions {
  std::string RegistryAuth;
  RequestPrivilegeFunc PrivilegeFunc;
  filters::Args Filters;
  // The most results; 0 leaves it to the registry.
  int Limit = 0;
};

}  // namespace engine::api::types::image
