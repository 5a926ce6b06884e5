// bench_foundation: what the foundation costs per request, per connection
// and per channel, each figure against a raw baseline measured in the same
// run.
#include <sys/resource.h>

#include <cstring>

#include "bench/foundation/figures.h"
#include "bench/support/bench.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--hold") == 0) return bench::HoldConnections(argv[2], argv[3]);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  constexpr int kRounds = bench::kMinRounds;
  // Groups named on the command line, or all of them.
  auto want = [&](const char* g) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], g) == 0) return true;
    return false;
  };
  if (want("ping")) bench::PingFigures(kRounds);
  if (want("body")) bench::BodyFigures(kRounds);
  if (want("idle")) bench::IdleFigures(kRounds, "/proc/self/exe");
  if (want("chan")) bench::ChanFigures(kRounds);
  if (want("peer")) bench::PeerFigures(kRounds);
  return 0;
}
