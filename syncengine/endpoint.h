// One side of a session, local or reached through the agent program: scan
// the tree, hand out file contents, take staged contents and apply changes.
// A session drives both of its endpoints through this interface alone.
//
//   auto scan = ep->Scan(ctx);
//   auto w = other->Stage(ctx, path, digest); ep->Supply(ctx, paths, sink);
//   auto result = other->Transition(ctx, changes);
//
// One endpoint is driven by one task at a time (its session's).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "syncengine/entry.h"
#include "syncengine/scan.h"

namespace syncengine {

// Receives file contents from Supply, in order: Data for a file's bytes,
// then End once for each file.
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  virtual base::Error Data(size_t index, std::string_view data) = 0;
  // failure: the file could not be read whole (it vanished, for instance).
  virtual base::Error End(size_t index, base::Error failure) = 0;
};

// The content of one file on its way into the staging folder.
class StageWriter {
 public:
  virtual ~StageWriter() = default;
  virtual base::Error Write(std::string_view data) = 0;
  // The content is complete. A local endpoint checks the digest here; a
  // remote one reports a mismatch as a problem of the transition.
  virtual base::Error Finish() = 0;
  // Drops what was written.
  virtual void Abort() = 0;
};

struct TransitionResult {
  // One flag per change given, true when it was applied.
  std::vector<bool> applied;
  std::vector<Problem> problems;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  [[nodiscard]] virtual base::Result<ScanOutcome> Scan(const base::Context& ctx) = 0;
  // Streams the files at paths into sink. Files that cannot be read are
  // reported to the sink; the call fails only when the transport does or
  // the sink refuses.
  [[nodiscard]] virtual base::Error Supply(const base::Context& ctx, const std::vector<std::string>& paths,
                                           ContentSink& sink) = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<StageWriter>> Stage(const base::Context& ctx,
                                                                         const std::string& path,
                                                                         const std::string& digest) = 0;
  // Applies changes: removals deepest first, then creations in path order.
  // A change is applied only when the side still holds its old entry. A
  // file change needs its content staged first (or the same digest there).
  [[nodiscard]] virtual base::Result<TransitionResult> Transition(const base::Context& ctx,
                                                                  const std::vector<Change>& changes) = 0;
};

}  // namespace syncengine
