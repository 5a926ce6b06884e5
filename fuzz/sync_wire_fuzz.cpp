// The sync engine's wire as its engine side reads it: the agent's greeting
// and version, then length-prefixed protobuf answers to the scan, fetch and
// transition requests. The agent runs on a worker, so its answers are
// outside input: whatever they say, a snapshot taken from them names only
// paths inside the synchronised root and portable links, as a local scan
// does, and indices stay in range.
#include "base/check.h"
#include "base/context.h"
#include "fuzz/fuzz.h"
#include "syncengine/entry.h"
#include "syncengine/remote.h"
#include "syncengine/url.h"
#include "syncengine/version.h"
#include "syncengine/wire.h"

namespace {

class Sink : public syncengine::ContentSink {
 public:
  explicit Sink(size_t n) : n_(n) {}
  base::Error Data(size_t index, std::string_view) override {
    QV_CHECK(index < n_);
    return base::Error();
  }
  base::Error End(size_t index, base::Error) override {
    QV_CHECK(index < n_);
    return base::Error();
  }

 private:
  size_t n_;
};

bool InsideRoot(const std::string& path) {
  if (path.empty()) return true;  // the root itself
  return path[0] != '/' && syncengine::CleanPath(path) == path && path != ".." && path.rfind("../", 0) != 0 &&
         path.find('\0') == std::string::npos;
}

std::string Greeting() {
  std::string s(syncengine::kAgentGreeting);
  for (uint32_t v : {syncengine::kVersionMajor, syncengine::kVersionMinor, syncengine::kVersionPatch}) {
    s += char(v >> 24);
    s += char(v >> 16);
    s += char(v >> 8);
    s += char(v);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const uint8_t ops = in.Byte();
  const size_t step = in.Byte() % 128 + 1;
  std::string wire = (mode & 1) ? std::string(in.Rest()) : Greeting() + std::string(in.Rest());
  auto stream = std::make_shared<fuzz::MemStream>(std::move(wire), step);
  syncengine::Configuration cfg;
  auto ep = syncengine::ConnectAgent(base::Background(), stream, syncengine::Logger(), "/fuzz/root", "session-1",
                                     1, cfg, (mode & 2) != 0);
  if (!ep) return 0;
  for (int i = 0; i < 4; ++i) {
    switch ((ops >> (2 * i)) & 3) {
      case 0:
      case 1: {
        auto scan = (*ep)->Scan(base::Background());
        if (!scan) break;
        for (const auto& [path, e] : *scan->snapshot) {
          QV_CHECK(InsideRoot(path));
          if (e.kind == syncengine::EntryKind::Symlink) {
            QV_CHECK(!e.target.empty() && e.target[0] != '/');
            std::string parent = syncengine::ParentPath(path);
            std::string resolved = syncengine::CleanPath(parent.empty() ? e.target : parent + "/" + e.target);
            QV_CHECK(resolved != ".." && resolved.rfind("../", 0) != 0 && resolved[0] != '/');
          }
        }
        break;
      }
      case 2: {
        std::vector<std::string> paths = {"a", "b/c"};
        Sink sink(paths.size());
        (void)(*ep)->Supply(base::Background(), paths, sink);
        break;
      }
      case 3: {
        std::vector<syncengine::Change> changes(2);
        changes[0].path = "a";
        changes[1].path = "b";
        auto tr = (*ep)->Transition(base::Background(), changes);
        if (tr) QV_CHECK(tr->applied.size() == changes.size());
        break;
      }
    }
  }
  return 0;
}
