// HTTP figures: /_ping round trips, large bodies, threads per request.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "bench/foundation/figures.h"
#include "bench/foundation/raw.h"
#include "bench/support/bench.h"

namespace bench {

namespace {

using namespace base;
using namespace base::http;

// Divides kBodyBytes exactly: 2^30 / 2^18 is 4096 writes. The send loops step by whole pieces, so
// a size that did not divide would overshoot the declared length and fail the byte count in
// BodyFigures.
constexpr size_t kPiece = 256 * 1024;
constexpr int64_t kBodyBytes = int64_t{1} << 30;

std::string TempSocket(const std::string& name) {
  // Made once per process, on the first call; mkdtemp fills in the X's in place. Every socket
  // shares this directory, so two servers using the same name at once would share a path.
  static std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "bench-XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    return t;
  }();
  return dir + "/" + name + ".sock";
}

// Our server on a unix socket, with the handlers the figures use.
class ProjectServer {
 public:
  ProjectServer() : path_(TempSocket("project")) {
    srv_ = std::make_unique<Server>([](ResponseWriter& w, Request& r) {
      const std::string& p = r.url.path;
      if (p == "/_ping") {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.Write("OK").error().Ignore();
        return;
      }
      static const std::string piece(kPiece, 'x');
      // Only /length announces its size up front. Any other path gets the same bytes without a
      // declared length.
      if (p == "/length") w.Header().Set("Content-Length", std::to_string(kBodyBytes));
      for (int64_t sent = 0; sent < kBodyBytes; sent += kPiece)
        if (!w.Write(piece).ok()) return;
    });
    auto l = net::ListenUnix(path_);
    if (!l) std::abort();
    // The task holds a bare pointer, so the Server must stay alive until Serve has returned; the
    // destructor sees to that.
    Server* s = srv_.get();
    auto lp = *l;
    serve_ = Go([s, lp] { s->Serve(lp).Ignore(); });
  }
  // Close comes first because it is what ends Serve; waiting before it would block on a server
  // still running.
  ~ProjectServer() {
    srv_->Close().Ignore();
    serve_.Wait();
  }
  // conns should match the number of concurrent tasks, so that each one's connection can stay idle
  // between requests instead of being dialled again.
  std::shared_ptr<Transport> NewTransport(int conns) const {
    TransportOptions o;
    std::string path = path_;
    // The network and address arguments are ignored, so whatever host a URL names, the connection
    // goes to this socket. The path is copied, which leaves the transport independent of this
    // object.
    o.dial = [path](const Context& ctx, const std::string&, const std::string&) { return net::DialUnix(ctx, path); };
    o.max_idle_conns_per_host = conns;
    return std::make_shared<Transport>(std::move(o));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<Server> srv_;
  Task serve_;
};

class RawServer {
 public:
  RawServer() : path_(TempSocket("raw")), l_(raw::ListenUnix(path_)) {
    // The descriptor is captured by value, so the detached thread does not touch this object.
    std::thread([l = l_] { raw::ServePingThreads(l); }).detach();
  }
  ~RawServer() { ::shutdown(l_, SHUT_RDWR); }
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before l_, whose initializer reads it.
  std::string path_;
  int l_;
};

bool ProjectPing(const Client& c) {
  auto resp = c.Get(Background(), "http://localhost/_ping");
  if (!resp) return false;
  char buf[64];
  // The body is read to its end before Close, so that the keep-alive connection can serve the next
  // request. The bytes are dropped and the status is not checked.
  while ((*resp)->body->Read(buf, sizeof buf)) {
  }
  (*resp)->body->Close().Ignore();
  return true;
}

// Requests per second from `tasks` tasks, each making n round trips.
double PingRate(int tasks, int n, const std::function<void(int, int)>& run) {
  // The time covers starting and joining the threads as well as the requests. run is called from
  // several threads at once.
  double s = Seconds([&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < tasks; ++t) ts.emplace_back([&, t] { run(t, n); });
    for (auto& t : ts) t.join();
  });
  return tasks * n / s;
}

std::set<std::string> LiveThreads() {
  std::set<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// Counts thread ids present now but not in before; ids that have gone do not subtract. With {10,
// 11} before and {11, 12, 13} now, the result is 2.
int NewThreads(const std::set<std::string>& before) {
  int n = 0;
  for (const auto& t : LiveThreads()) n += before.count(t) ? 0 : 1;
  return n;
}

}  // namespace

void PingFigures(int rounds) {
  ProjectServer ps;
  RawServer rs;
  for (int tasks : {1, 16}) {
    // Totals are 20,000 requests for one task and 64,000 for sixteen.
    const int n = tasks == 1 ? 20000 : 4000;
    auto transport = ps.NewTransport(tasks);
    Client client(transport);
    Compare("http_ping_keepalive_" + std::to_string(tasks) + "_tasks", "req/s", rounds,
            [&] {
              return PingRate(tasks, n, [&](int, int k) {
                for (int i = 0; i < k; ++i)
                  if (!ProjectPing(client)) std::abort();
              });
            },
            [&] {
              // Each task dials its own connection inside the timed part, whereas the project side
              // shares one client across tasks and rounds.
              return PingRate(tasks, n, [&](int, int k) {
                int fd = raw::DialUnix(rs.path());
                for (int i = 0; i < k; ++i)
                  if (!raw::Ping(fd)) std::abort();
                ::close(fd);
              });
            });
  }
  // Threads created while 10,000 keep-alive requests are served, from the
  // process's task list (a thread made per request would still be parked
  // there, or show as a new one).
  {
    auto transport = ps.NewTransport(1);
    Client client(transport);
    Compare("http_threads_created_per_10000_requests", "threads", rounds,
            [&] {
              // Warm-up requests, so that threads started once for the connection are already in
              // the first list. Client and server share this process, so the list covers both.
              for (int i = 0; i < 100; ++i) ProjectPing(client);
              auto before = LiveThreads();
              for (int i = 0; i < 10000; ++i) ProjectPing(client);
              return static_cast<double>(NewThreads(before));
            },
            [&] {
              int fd = raw::DialUnix(rs.path());
              for (int i = 0; i < 100; ++i) raw::Ping(fd);
              auto before = LiveThreads();
              for (int i = 0; i < 10000; ++i) raw::Ping(fd);
              // Counted while the connection is still open, before closing it can change the
              // thread list.
              int n = NewThreads(before);
              ::close(fd);
              return static_cast<double>(n);
            });
  }
}

void BodyFigures(int rounds) {
  ProjectServer ps;
  for (std::string kind : {"length", "chunked"}) {
    auto transport = ps.NewTransport(1);
    Client client(transport);
    Compare("http_body_1GiB_" + kind, "MB/s", rounds,
            [&] {
              std::vector<char> buf(kPiece);
              int64_t got = 0;
              double s = Seconds([&] {
                auto resp = client.Get(Background(), "http://localhost/" + kind);
                if (!resp) std::abort();
                for (;;) {
                  auto n = (*resp)->body->Read(buf.data(), buf.size());
                  // A false result means either the end of the body or an error; the byte count
                  // checked after timing tells them apart.
                  if (!n) break;
                  got += static_cast<int64_t>(*n);
                }
                (*resp)->body->Close().Ignore();
              });
              if (got != kBodyBytes) std::abort();
              // Decimal megabytes: 1,073,741,824 bytes in half a second gives about 2147.
              return got / s / 1e6;
            },
            [&] {
              int sv[2];
              ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
              std::vector<char> buf(kPiece);
              int64_t got = 0;
              double s = Seconds([&] {
                // The writer needs its own thread: a socket buffer cannot hold the whole body, so
                // writing and then reading on one thread would block.
                std::thread w([&] {
                  static const std::string piece(kPiece, 'x');
                  for (int64_t sent = 0; sent < kBodyBytes; sent += kPiece) raw::WriteAll(sv[0], piece.data(), kPiece);
                  ::shutdown(sv[0], SHUT_WR);
                });
                for (;;) {
                  ssize_t n = ::recv(sv[1], buf.data(), buf.size(), 0);
                  // Zero arrives once the writer has shut down its side, which is what ends this
                  // loop.
                  if (n <= 0) break;
                  got += n;
                }
                // Joined before the descriptors are closed, since the writer still uses sv[0].
                w.join();
              });
              ::close(sv[0]);
              ::close(sv[1]);
              return got / s / 1e6;
            });
  }
}

}  // namespace bench
