// Throughput of a 1 GiB copy through the kit's direct-tcpip channel against
// OpenSSH's own `ssh -L` forwarding to the same sshd, rounds alternating.
//
//   BENCH tunnel_direct_tcpip ratio=<kit/ssh> project=<MiB/s> baseline=<MiB/s> unit=MiB/s
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "rvsdk/connection/connection.h"
#include "rvsdk/ssh/key.h"
#include "testing/sshworker/worker.h"
#include "bench/support/bench.h"

namespace {

using namespace std::chrono_literals;
constexpr int64_t kBytes = int64_t(1) << 30;
constexpr int kRounds = bench::kMinRounds;

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "bench_tunnel: %s\n", what.c_str());
  exit(1);
}

// Reads every connection to its end, then answers with the byte count.
void Sink(base::net::ListenerPtr l) {
  // The accept loop runs in a task of its own, so main goes on at once; it ends when Accept fails.
  base::Go([l] {
    for (;;) {
      auto s = l->Accept(base::Background());
      if (!s) return;
      // A task for each connection keeps a slow or idle one from holding up the next Accept.
      base::Go([s = *s] {
        std::vector<char> buf(1 << 20);
        int64_t total = 0;
        for (;;) {
          auto n = s->Read(buf.data(), buf.size());
          // A failed read, which includes the end of the stream, stops the count, so the answer
          // goes out only after the sender has closed its writing side.
          if (!n) break;
          total += static_cast<int64_t>(*n);
        }
        (void)s->Write(std::to_string(total));
        (void)s->Close();
      });
    }
  });
}

// Pushes kBytes through s and waits for the sink's count: MiB/s.
double Push(base::net::StreamPtr s) {
  // 256 KiB divides kBytes evenly, giving 4096 writes. A size that did not would send more than
  // kBytes and fail the comparison with the sink's count.
  std::string chunk(256 << 10, 'q');
  auto start = std::chrono::steady_clock::now();
  for (int64_t sent = 0; sent < kBytes; sent += static_cast<int64_t>(chunk.size())) {
    if (!s->Write(chunk)) Die("write failed");
  }
  // Closes only the writing half: the sink needs the end of the stream before it answers, and the
  // answer still has to come back on this connection.
  if (s->CloseWrite()) Die("close write failed");
  auto answer = base::ReadAll(*s);
  // Read after the sink's answer has arrived, so bytes still buffered along the way count as
  // unfinished work.
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!answer || *answer != std::to_string(kBytes)) Die("sink got " + (answer ? *answer : answer.error().Message()));
  (void)s->Close();
  return double(kBytes) / (1 << 20) / secs;
}

// Offers one fixed endpoint. The URL is parsed on each call and the result used unchecked, so it
// must be valid.
class Lease : public rvsdk::connection::Lease {
 public:
  explicit Lease(std::string url) : url_(std::move(url)) {}
  std::vector<base::url::URL> Endpoints() const override { return {*base::url::Parse(url_)}; }
  std::string ID() const override { return "bench"; }

 private:
  std::string url_;
};

class Auth : public rvsdk::connection::Auth {
 public:
  explicit Auth(std::shared_ptr<rvsdk::ssh::Signer> s) : s_(std::move(s)) {}
  // The any holds a shared_ptr to the Signer, and an any_cast has to name exactly that type to get
  // it out.
  std::any Credentials() const override { return s_; }

 private:
  std::shared_ptr<rvsdk::ssh::Signer> s_;
};

using bench::Median;

}  // namespace

int main() {
  auto key = rvsdk::ssh::GenerateEd25519Key();
  if (!key) Die(key.error().Message());
  auto signer = rvsdk::ssh::NewSignerFromKey(*key);
  if (!signer) Die(signer.error().Message());
  auto sp = std::make_shared<rvsdk::ssh::Signer>(*signer);
  // The worker is given the public half of the key that Auth later presents, which is what lets
  // Establish log in.
  auto worker = testing::sshworker::SSHWorker::Start({.authorized_key = sp->Public().AuthorizedKey(), .client_key = true});
  if (!worker) Die(worker.error().Message());
  auto sink = base::net::ListenTCP("127.0.0.1:0");
  if (!sink) Die(sink.error().Message());
  Sink(*sink);
  const std::string target = (*sink)->Address();

  // The kit's connection.
  auto compute = rvsdk::connection::Establish(base::Background(), Lease("tcp://" + (*worker)->Address()), Auth(sp));
  if (!compute) Die(compute.error().Message());

  // OpenSSH's forwarding, on a port free right now.
  auto probe = base::net::ListenTCP("127.0.0.1:0");
  if (!probe) Die(probe.error().Message());
  // Port 0 lets the system pick a free port. The probe is closed before ssh starts, since ssh has
  // to bind the same address.
  const std::string local = (*probe)->Address();
  (void)(*probe)->Close();
  auto argv = (*worker)->SSHCommand({"-N", "-o", "ExitOnForwardFailure=yes", "-L", local + ":" + target});
  std::vector<char*> cargv;
  // These pointers refer to argv's own strings, so argv must stay unchanged until the exec.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t ssh = fork();
  if (ssh == 0) {
    execvp(cargv[0], cargv.data());
    // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers the child
    // copied from its parent.
    _exit(127);
  }
  // Starts as an error so that the loop runs; 300 tries 50 ms apart give ssh about 15 seconds to
  // listen.
  base::Result<base::net::StreamPtr> ready = base::New("not yet");
  for (int i = 0; i < 300 && !ready; ++i) {
    std::this_thread::sleep_for(50ms);
    ready = base::net::DialTCP(base::Background(), local);
  }
  if (!ready) Die("ssh -L did not come up");
  (void)(*ready)->Close();

  std::vector<double> project, baseline;
  // Each side goes first in every other round.
  for (int round = 0; round < kRounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      if ((side + round) % 2 == 0) {
        // Each push gets a new channel on the connection made earlier, just as each dial below
        // reuses the running ssh. Push starts its own clock, so opening either is not timed.
        auto s = (*compute)->DialContext(base::Background(), "tcp", target);
        if (!s) Die(s.error().Message());
        project.push_back(Push(*s));
      } else {
        auto b = base::net::DialTCP(base::Background(), local);
        if (!b) Die(b.error().Message());
        baseline.push_back(Push(*b));
      }
    }
  }
  // With -N ssh runs no command and would keep forwarding, so it is stopped here and then reaped.
  kill(ssh, SIGTERM);
  waitpid(ssh, nullptr, 0);
  (*compute)->Disconnect();

  bench::Report("tunnel_direct_tcpip", project, baseline, "MiB/s");
  return 0;
}
