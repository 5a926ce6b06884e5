// The image archive the engine's image load reads: manifest.json (the
// configuration, the image's names and its layers), the configuration and
// every layer under blobs/sha256/, written as a tar stream while the layers
// are fetched, one buffer at a time.
//
//   auto err = registry::WriteImageArchive(ctx, client, image, {"reg:5000/team/app:1.0"}, *pipe_writer);
#pragma once

#include <string>
#include <vector>

#include "agent/pkg/velkor/registry/client.h"
#include "base/io.h"

namespace agent::velkor::registry {

// The manifest.json of an archive of img named repo_tags.
std::string ArchiveManifest(const ResolvedImage& img, const std::vector<std::string>& repo_tags);

// Writes img's archive to out, each layer streamed from client as it is
// written. Fails with the first failure of a layer fetch, of the tar writer
// or of out; out then holds part of an archive.
[[nodiscard]] base::Error WriteImageArchive(const base::Context& ctx, Client& client, const ResolvedImage& img,
                                            const std::vector<std::string>& repo_tags, base::Writer& out);

}  // namespace agent::velkor::registry
