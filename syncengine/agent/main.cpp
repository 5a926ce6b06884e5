// The engine's agent program: "<path> synchronizer" serves one endpoint over
// standard input and output and ends when its input closes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/io.h"
#include "syncengine/logging.h"
#include "syncengine/remote.h"
#include "syncengine/version.h"

namespace syncengine::agent {
namespace {

class FdReader : public base::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, p, n);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return base::ErrEOF();
      if (errno != EINTR) return base::Errorf("read: {}", std::strerror(errno));
    }
  }

 private:
  int fd_;
};

int Run(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "synchronizer") != 0) {
    std::fprintf(stderr, "usage: %s synchronizer\n(agent of %s %s; run by the engine, not by hand)\n", argv[0], kName,
                 VersionText().c_str());
    return 1;
  }
  // A closed output must end us with an error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // A larger input pipe lets the SSH server hand over a burst of staged
  // files in one write instead of holding them in its own buffer, which it
  // repacks as it drains; harmless where stdin is not a pipe.
  ::fcntl(0, F_SETPIPE_SZ, 1 << 20);
  ::fcntl(1, F_SETPIPE_SZ, 1 << 20);
  Logger logger(Level::Warn, StderrWriter());
  FdReader in(0);
  auto out = StdoutWriter();
  if (auto e = ServeAgent(in, *out, logger.Sublogger("agent"))) {
    logger.Errorf("agent failed: {}", e);
    // The input reader may still be waiting; leave without tearing down.
    std::_Exit(1);
  }
  return 0;
}

}  // namespace
}  // namespace syncengine::agent

int main(int argc, char** argv) { return syncengine::agent::Run(argc, argv); }
