// The image inspect answer: an image's identity, configuration, layers and
// storage, as the engine reports them.
//
//   auto [img, err] = cli->ImageInspect(ctx, "nginx:1.27");
//   if (img.Config) show(img.Config->Cmd);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/container/config.h"
#include "engine/api/types/drove/time.h"
#include "engine/api/types/image/summary.h"
#include "engine/api/types/ocispec/ocispec.h"

namespace engine::api::types::image {

// How a container of the image runs by default: the OCI image
// configuration's run settings and the engine's extensions. Every field is
// left out when empty.
struct ImageConfig {
  std::string User;
  std::map<std::string, container::Empty> ExposedPorts;  // "80/tcp" ...
  std::vector<std::string> Env;                          // NAME=value
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::map<std::string, container::Empty> Volumes;
  std::string WorkingDir;
  std::map<std::string, std::string> Labels;
  std::string StopSignal;
  bool ArgsEscaped = false;
  // The engine's extensions.
  std::optional<container::HealthcheckConfig> Healthcheck;
  std::vector<std::string> OnBuild;
  std::vector<std::string> Shell;

  friend bool operator==(const ImageConfig&, const ImageConfig&) = default;
};
QV_JSON_RECORD(ImageConfig, QV_FIELD(User, OmitEmpty), QV_FIELD(ExposedPorts, OmitEmpty), QV_FIELD(Env, OmitEmpty),
               QV_FIELD(Entrypoint, OmitEmpty), QV_FIELD(Cmd, OmitEmpty), QV_FIELD(Volumes, OmitEmpty),
               QV_FIELD(WorkingDir, OmitEmpty), QV_FIELD(Labels, OmitEmpty), QV_FIELD(StopSignal, OmitEmpty),
               QV_FIELD(ArgsEscaped, OmitEmpty), QV_FIELD(Healthcheck, OmitEmpty), QV_FIELD(OnBuild, OmitEmpty),
               QV_FIELD(Shell, OmitEmpty));

// The storage driver and its data about the image.
struct GraphDriverData {
  std::map<std::string, std::string> Data;
  std::string Name;

  friend bool operator==(const GraphDriverData&, const GraphDriverData&) = default;
};
QV_JSON_RECORD(GraphDriverData, QV_FIELD(Data), QV_FIELD(Name));

// The image's layers.
struct RootFS {
  std::string Type;
  std::vector<std::string> Layers;

  friend bool operator==(const RootFS&, const RootFS&) = default;
};
QV_JSON_RECORD(RootFS, QV_FIELD(Type, OmitEmpty), QV_FIELD(Layers, OmitEmpty));

// What the engine keeps about the image locally.
struct Metadata {
  // When the image was last tagged (the zero time when never).
  drove::Time LastTagTime;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};
QV_JSON_RECORD(Metadata, QV_FIELD(LastTagTime));

struct InspectResponse {
  std::string ID;  // JSON "Id"
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  std::string Parent;
  std::string Comment;
  std::string Created;  // RFC 3339, as the engine writes it
  // The container the image was committed from, and its configuration
  // (older engines).
  std::string Container;
  std::optional<container::Config> ContainerConfig;
  std::string VelkorVersion;
  std::string Author;
  std::optional<ImageConfig> Config;
  std::string Architecture;
  std::string Variant;
  std::string Os;
  std::string OsVersion;
  int64_t Size = 0;
  int64_t VirtualSize = 0;
  GraphDriverData GraphDriver;
  image::RootFS RootFS;
  image::Metadata Metadata;
  std::optional<ocispec::Descriptor> Descriptor;
  std::vector<ManifestSummary> Manifests;

  friend bool operator==(const InspectResponse&, const InspectResponse&) = default;
};
QV_JSON_RECORD(InspectResponse, QV_FIELD(ID, "Id"), QV_FIELD(RepoTags), QV_FIELD(RepoDigests), QV_FIELD(Parent),
               QV_FIELD(Comment), QV_FIELD(Created, OmitEmpty), QV_FIELD(Container, OmitEmpty),
               QV_FIELD(ContainerConfig, OmitEmpty), QV_FIELD(VelkorVersion), QV_FIELD(Author), QV_FIELD(Config),
               QV_FIELD(Architecture), QV_FIELD(Variant, OmitEmpty), QV_FIELD(Os), QV_FIELD(OsVersion, OmitEmpty),
               QV_FIELD(Size), QV_FIELD(VirtualSize, OmitEmpty), QV_FIELD(GraphDriver), QV_FIELD(RootFS),
               QV_FIELD(Metadata), QV_FIELD(Descriptor, OmitEmpty), QV_FIELD(Manifests, OmitEmpty));

}  // namespace engine::api::types::image
