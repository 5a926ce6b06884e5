// The endpoint on this machine's file system: scans with a digest cache
// (kept in a file between runs when given a path), stages contents in the
// staging folder and lands them by rename, so no reader ever sees a
// half-written file.
//
//   auto ep = syncengine::NewLocalEndpoint("/srv/app", syncengine::Effective({}), cache_file);
//
// Driven by one task at a time.
#pragma once

#include <memory>
#include <string>

#include "syncengine/config.h"
#include "syncengine/endpoint.h"

namespace syncengine {

// cache_path: where the digest cache persists; empty keeps it in memory.
std::unique_ptr<Endpoint> NewLocalEndpoint(std::string root, EndpointConfiguration config, std::string cache_path = "");

// The mode a file gets with the executable bit as given: each read bit
// brings the matching execute bit; without it no execute bit is left.
mode_t WithExecutable(mode_t mode, bool executable);

}  // namespace syncengine
