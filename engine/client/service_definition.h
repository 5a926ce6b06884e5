// How the service create and update operations prepare a spec before
// sending it: the checks of the task template, the default image tag, and
// pinning the image to the digest and platforms its registry reports.
//
//   if (auto err = validateServiceSpec(spec)) return {{}, err};
//   tagServiceImage(spec.TaskTemplate);
//   std::string warning = resolveServiceImage(cli, ctx, spec.TaskTemplate, auth);
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/header.h"
#include "engine/api/types/drove/service.h"

namespace engine::client {

class Client;

// Fails when the template holds both a container and a plugin spec
// ("must not specify both a container spec and a plugin spec in the task
// template") or when Runtime does not match the service spec it holds ("mismatched
// runtime with plugin spec", "mismatched runtime with container spec").
[[nodiscard]] base::Error validateServiceSpec(const api::types::drove::ServiceSpec& spec);

// For engines before API 1.30: bind options the engine's version cannot
// honour fail with "bind-recursive=disabled requires API v1.40 or later"
// or "bind-recursive=readonly requires API v1.44 or later" (the first
// failing mount decides).
[[nodiscard]] base::Error validateServiceAPIVersion(const api::types::drove::ServiceSpec& spec,
                                                    std::string_view version);

// The familiar form of image with the default tag when it has neither tag
// nor digest; empty when image does not parse.
std::string imageWithTagString(std::string_view image);

// The familiar form of image with digest attached (a tag it has is kept);
// image itself when it does not parse, already has a digest, or digest
// cannot be attached.
std::string imageWithDigestString(std::string_view image, std::string_view digest);

// Gives the container image (or else the plugin remote) its default tag.
void tagServiceImage(api::types::drove::TaskSpec& task);

// Pins the container image (or else the plugin remote) to the digest the
// registry reports through the engine and limits placement to the
// platforms it lists. When the lookup fails, leaves task unchanged and
// returns the warning that nodes may run different versions; else "".
std::string resolveServiceImage(Client& cli, const base::Context& ctx, api::types::drove::TaskSpec& task,
                                std::string_view encodedAuth);

// The headers of create and update: "Version" for engines before API 1.30,
// which read the client's version from it, and "X-Registry-Auth" when
// there are credentials.
base::http::Header serviceHeaders(std::string_view version, std::string_view encodedAuth);

}  // namespace engine::client
