// File-sync engine against rsync over the same ssh to a loopback sshd:
// the first sync of 10,000 small files and of one 1 GiB file, and the time
// from a change on alpha to the file on beta (baseline: pushing that one
// change with rsync by hand). Rounds alternate; medians are printed.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "syncengine/handler.h"
#include "syncengine/manager.h"
#include "syncengine/process.h"
#include "syncengine/version.h"
#include "testing/sshworker/worker.h"
#include "testing/support/tempdir.h"
#include "bench/support/bench.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = bench::kMinRounds;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_syncengine: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using bench::Median;

// The fixed seed gives the same tree on every run. Files go a hundred to a directory, so file 250
// becomes d2/f250.txt, and each holds 200 to 3199 random lowercase letters.
void MakeSmallFiles(const std::string& root, int n) {
  std::mt19937 rng(7);
  for (int i = 0; i < n; ++i) {
    std::string dir = root + "/d" + std::to_string(i / 100);
    // An ofstream does not create directories, so each one is made when the first file of its
    // hundred comes up.
    if (i % 100 == 0) fs::create_directories(dir);
    std::string content(200 + rng() % 3000, '\0');
    for (auto& c : content) c = static_cast<char>('a' + rng() % 26);
    std::ofstream(dir + "/f" + std::to_string(i) + ".txt", std::ios::binary) << content;
  }
}

// Writes whole blocks of 1 MiB (131072 words of 8 bytes), so a size that is not a multiple of that
// is rounded up; 1 GiB takes 1024 writes. Random words leave compression nothing to gain.
void MakeBigFile(const std::string& path, size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(11);
  std::vector<uint64_t> buf(1 << 17);
  for (size_t done = 0; done < size; done += buf.size() * 8) {
    for (auto& w : buf) w = rng();
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 8));
  }
}

// Members are destroyed in reverse order: dir first, then manager, then worker. The manager keeps
// its data under dir, so it has to be shut down before a Bench goes away, as main does.
struct Bench {
  std::unique_ptr<testing::sshworker::SSHWorker> worker;
  std::unique_ptr<syncengine::Manager> manager;
  testing::support::TempDir dir{"bench_syncengine"};

  // Joins the worker's ssh arguments into the one string that rsync's -e option takes. rsync
  // splits it at spaces again, so no argument may contain one, and it adds the host itself, which
  // is why the destination is dropped.
  std::string RsyncShell() const {
    auto argv = worker->SSHCommand({});
    argv.pop_back();  // the destination
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
  }

  // The slashes after src and dst make rsync copy the contents of src, not a directory named after
  // it. With -a, files whose size and time match are skipped, so a repeated call sends only what
  // changed. The time includes starting rsync and its ssh login.
  double Rsync(const std::string& src, const std::string& dst) {
    auto start = Clock::now();
    base::exec::Cmd cmd{.Path = "rsync", .Args = {"-a", "-e", RsyncShell(), src + "/", "root@127.0.0.1:" + dst + "/"}};
    auto [out, err] = cmd.Output(base::Background());
    if (err) Die("rsync: " + err.Message());
    return Seconds(Clock::now() - start);
  }

  // Creates a session and waits for its first full cycle.
  double Engine(const std::string& src, const std::string& dst, std::string* id_out = nullptr) {
    auto start = Clock::now();
    // The host and port in beta's URL do not choose the target: the handler registered in main
    // ignores its URL and runs the worker's ssh command.
    auto id = manager->Create(base::Background(), {.alpha = *syncengine::ParseURL(src),
                                                   .beta = *syncengine::ParseURL("root@bench:22:" + dst)});
    if (!id) Die("create: " + id.error().Message());
    if (auto e = manager->Flush(base::Background(), syncengine::Selection::ByIDs({*id}))) Die("flush: " + e.Message());
    // Taken before Terminate, so ending the session is not part of the figure.
    double s = Seconds(Clock::now() - start);
    // A caller that passes id_out gets a session that is still running and must terminate it, as
    // Latency does.
    if (id_out) *id_out = *id;
    else if (auto e = manager->Terminate(base::Background(), syncengine::Selection::ByIDs({*id}))) Die(e.Message());
    return s;
  }

  // Times first syncs into fresh destinations, which are removed before and after each round. The
  // figures are seconds, so a ratio below 1 means the engine was faster. The sync() before each
  // side writes out what the other left in the page cache, so neither pays for it.
  void Compare(const char* name, const std::string& src, int rounds) {
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      std::string a = dir.Path("dst-engine-" + std::string(name)), b = dir.Path("dst-rsync-" + std::string(name));
      fs::remove_all(a);
      fs::remove_all(b);
      fs::create_directories(b);
      // Each side goes first in every other round.
      for (int side = 0; side < 2; ++side) {
        ::sync();
        if ((side + r) % 2 == 0) ours.push_back(Engine(src, a));
        else theirs.push_back(Rsync(src, b));
      }
      fs::remove_all(a);
      fs::remove_all(b);
    }
    bench::Report(name, ours, theirs, "s");
  }

  // Both destinations first receive the same 1000 files, and the engine's session stays open, so a
  // round measures one new file against an existing tree.
  void Latency() {
    std::string src = dir.Path("latency-src"), ours = dir.Path("latency-engine"), theirs = dir.Path("latency-rsync");
    MakeSmallFiles(src, 1000);
    fs::create_directories(theirs);
    std::string id;
    Engine(src, ours, &id);
    Rsync(src, theirs);
    std::vector<double> engine, rsync;
    for (int r = 0; r < kRounds; ++r) {
      // A new name each round, so the existence check below cannot be met by an earlier round's
      // file. The sleeps that follow are 137, 274, 411, 548 and 685 ms over five rounds.
      std::string name = "/change-" + std::to_string(r) + ".txt";
      // Land at a random point of the polling period, as a user's edit does.
      std::this_thread::sleep_for(std::chrono::milliseconds(137 * (r + 1) % 1000));
      auto start = Clock::now();
      std::ofstream(src + name) << "change " << r;
      // The sshd is on this machine, so beta's files can be looked up directly. The wait ends when
      // the name appears, and the 2 ms pause limits how finely the time is measured.
      while (!fs::exists(ours + name)) {
        if (Clock::now() - start > 30s) Die("change did not arrive");
        std::this_thread::sleep_for(2ms);
      }
      engine.push_back(Seconds(Clock::now() - start));
      // Runs once the engine's copy has arrived, so the two do not compete. This round's file is
      // the only one rsync has not yet sent, though it still walks the whole tree.
      rsync.push_back(Rsync(src, theirs));
    }
    manager->Terminate(base::Background(), syncengine::Selection::ByIDs({id})).Ignore();
    bench::Report("syncengine_change_latency", engine, rsync, "s");
  }
};

}  // namespace

// Arguments, when given, pick the figures to run by a part of their name
// ("10000", "1gib", "latency"), for profiling one of them alone.
bool Wanted(int argc, char** argv, const char* name) {
  // Without arguments every figure runs. "first_sync" picks both first-sync figures, while an
  // argument that matches no name runs none.
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i)
    if (std::string(name).find(argv[i]) != std::string::npos) return true;
  return false;
}

int main(int argc, char** argv) {
  Bench b;
  auto w = testing::sshworker::SSHWorker::Start({});
  if (!w) Die("sshd: " + w.error().Message());
  b.worker = std::move(*w);
  ::setenv("QVSYNC_AGENT_PATH", QVSYNC_AGENT_BINARY, 1);
  // The handler keeps this plain pointer, so the worker must outlive every connection the manager
  // opens.
  auto* worker = b.worker.get();
  syncengine::RegisterProtocolHandler(
      syncengine::Protocol::SSH, std::make_shared<syncengine::CommandHandler>([worker](const syncengine::URL&) {
        return worker->SSHCommand({"-T"}, {syncengine::AgentCommand(syncengine::AgentPath())});
      }));
  // BENCH_SYNC_TRACE=1 shows the engine's phases on standard error.
  syncengine::Logger logger;
  // Any non-empty value turns tracing on, even "0".
  if (const char* t = std::getenv("BENCH_SYNC_TRACE"); t && *t) logger = syncengine::Logger(syncengine::Level::Trace, syncengine::StderrWriter());
  auto m = syncengine::Manager::New(logger, b.dir.Path("data"));
  if (!m) Die(m.error().Message());
  b.manager = std::move(*m);

  if (Wanted(argc, argv, "syncengine_first_sync_10000_files")) {
    std::string small = b.dir.Path("small");
    MakeSmallFiles(small, 10000);
    b.Compare("syncengine_first_sync_10000_files", small, kRounds);
    fs::remove_all(small);
  }
  if (Wanted(argc, argv, "syncengine_first_sync_1gib_file")) {
    std::string big = b.dir.Path("big");
    // The file gets a directory of its own because both sides sync directories, not single files.
    MakeBigFile(big + "/image.bin", size_t(1) << 30);
    b.Compare("syncengine_first_sync_1gib_file", big, kRounds);
    fs::remove_all(big);
  }
  if (Wanted(argc, argv, "syncengine_change_latency")) b.Latency();
  b.manager->Shutdown();
  return 0;
}
