/*
 * Checks a service spec and rewrites its image before the spec is sent. The validators only read
 * the spec, while tagging and resolving change the caller's TaskSpec in place, so pass a copy if
 * the original must stay as it was. Both find the string to rewrite through TemplateImage. Tag
 * first and resolve second, because the registry lookup uses the image text as it stands at that
 * moment.
 */
#include "engine/client/service_definition.h"

#include <fmt/format.h>

#include <cctype>

#include "base/strings.h"
#include "engine/api/types/registry/registry.h"
#include "engine/api/types/versions/compare.h"
#include "engine/client/client.h"
#include "engine/registry/reference.h"

namespace engine::client {

namespace drove = api::types::drove;
namespace versions = api::types::versions;

base::Error validateServiceSpec(const drove::ServiceSpec& spec) {
  const drove::TaskSpec& t = spec.TaskTemplate;
  if (t.ContainerSpec && t.PluginSpec)
    return base::New("must not specify both a container spec and a plugin spec in the task template");
  // A plugin spec needs Runtime to say "plugin" outright, whereas a container spec also accepts an
  // empty Runtime. A template with neither spec passes.
  if (t.PluginSpec && t.Runtime != "plugin") return base::New("mismatched runtime with plugin spec");
  if (t.ContainerSpec && !t.Runtime.empty() && t.Runtime != "container")
    return base::New("mismatched runtime with container spec");
  return base::Error();
}

// Each option has its own threshold: at 1.41 a NonRecursive mount passes while
// ReadOnlyForceRecursive still fails. Below 1.40 both fail.
base::Error validateServiceAPIVersion(const drove::ServiceSpec& spec, std::string_view version) {
  if (!spec.TaskTemplate.ContainerSpec) return base::Error();
  for (const auto& m : spec.TaskTemplate.ContainerSpec->Mounts) {
    if (!m.BindOptions) continue;
    if (m.BindOptions->NonRecursive && versions::LessThan(version, "1.40"))
      return base::New("bind-recursive=disabled requires API v1.40 or later");
    // ReadOnlyNonRecursive can be safely ignored by older engines; forcing
    // recursion cannot.
    if (m.BindOptions->ReadOnlyForceRecursive && versions::LessThan(version, "1.44"))
      return base::New("bind-recursive=readonly requires API v1.44 or later");
  }
  return base::Error();
}

std::string imageWithTagString(std::string_view image) {
  auto ref = engine::registry::ParseNormalizedNamed(image);
  if (!ref) return std::string();
  return engine::registry::FamiliarString(engine::registry::TagNameOnly(*ref));
}

std::string imageWithDigestString(std::string_view image, std::string_view digest) {
  auto ref = engine::registry::ParseNormalizedNamed(image);
  // An image that already names a digest is returned character for character, so a caller's own
  // pin is never replaced.
  if (!ref || ref->IsDigested()) return std::string(image);
  auto pinned = engine::registry::WithDigest(*ref, digest);
  if (!pinned) return std::string(image);
  return engine::registry::FamiliarString(*pinned);
}

namespace {

// The text the engine's CLI shows for an image it could not pin.
std::string digestWarning(std::string_view image) {
  return fmt::format(
      "image {0} could not be accessed on a registry to record\n"
      "its digest. Each node will access {0} independently,\n"
      "possibly leading to different nodes running different\n"
      "versions of the image.\n",
      image);
}

// Ignores case but compares the whole word: "ARM" matches, "arm64" does not.
bool IsArm(std::string_view arch) {
  return base::EqualFold(arch, "arm");
}

// The image (or remote) the template runs, if any.
std::string* TemplateImage(drove::TaskSpec& task) {
  // The pointer leads into task itself, so writing through it changes the template. It is valid
  // only while that spec stays in place.
  if (task.ContainerSpec) return &task.ContainerSpec->Image;
  if (task.PluginSpec) return &task.PluginSpec->Remote;
  return nullptr;
}

}  // namespace

void tagServiceImage(drove::TaskSpec& task) {
  std::string* image = TemplateImage(task);
  if (!image) return;
  // An empty result means the image did not parse. The original text is then kept, not overwritten
  // with nothing.
  if (std::string tagged = imageWithTagString(*image); !tagged.empty()) *image = std::move(tagged);
}

std::string resolveServiceImage(Client& cli, const base::Context& ctx, drove::TaskSpec& task,
                                std::string_view encodedAuth) {
  std::string* image = TemplateImage(task);
  if (!image) return std::string();
  auto [inspect, err] = cli.DistributionInspect(ctx, *image, encodedAuth);
  // Nothing has been written to task yet, so a failed lookup leaves the tagged image and any
  // placement as they were.
  if (err) return digestWarning(*image);

  *image = imageWithDigestString(*image, inspect.Descriptor.Digest);
  std::vector<drove::Platform> platforms;
  for (const auto& p : inspect.Platforms) {
    // Image manifests say "arm" where nodes report "armv7l" and the like;
    // a constraint on it would keep arm images off every arm node.
    platforms.push_back(
        drove::Platform{.Architecture = IsArm(p.Architecture) ? std::string() : p.Architecture, .OS = p.OS});
  }
  // An empty platform list leaves the caller's placement alone. Otherwise only Platforms is
  // replaced, and the other placement settings are kept.
  if (!platforms.empty()) {
    if (!task.Placement) task.Placement.emplace();
    task.Placement->Platforms = std::move(platforms);
  }
  return std::string();
}

base::http::Header serviceHeaders(std::string_view version, std::string_view encodedAuth) {
  base::http::Header headers;
  if (api::types::versions::LessThan(version, "1.30")) headers.Set("Version", std::string(version));
  if (!encodedAuth.empty()) headers.Set("X-Registry-Auth", std::string(encodedAuth));
  return headers;
}

}  // namespace engine::client
