// Terminals on containers of the agent's runtime: a shell in the container
// and its followed logs.
#include "desktop/pkg/terminal/container.h"

#include <atomic>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/pipe.h"
#include "base/task.h"
#include "engine/api/types/common/id_response.h"
#include "engine/api/types/container/container.h"
#include "engine/api/types/container/exec.h"
#include "engine/api/types/container/options.h"
#include "engine/api/types/system/info.h"
#include "engine/client/errdefs.h"
#include "engine/client/stdcopy.h"

namespace desktop::terminal {

namespace container = engine::api::types::container;

namespace {

constexpr base::Duration kInspectTimeout = std::chrono::seconds(30);
// How long the hang-up of a closed shell may take.
constexpr base::Duration kHangUpTimeout = std::chrono::seconds(10);
// The variable that marks the processes of one terminal's shell (its
// descendants inherit it, detached or not).
constexpr std::string_view kSessionVariable = "QXD_TERMINAL_SESSION";

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

constexpr std::string_view kBanner = R"(
 ###  #   #  ###  ####  #   #  ###  #   # #####     ####  #####  #### #   # #####  ###  ####
#   # #   # #   # #   # #   # #   # ##  # #         #   # #     #     #  #    #   #   # #   #
#   # #   # #   # #   # #   # #   # # # # #         #   # #     #     # #     #   #   # #   #
#   # #   # #   # ####  #   # ##### #  ## ####      #   # ####   ###  ##      #   #   # ####
# # # #   # #   # # #    # #  #   # #   # #         #   # #         # # #     #   #   # #
#  #  #   # #   # #  #   # #  #   # #   # #         #   # #         # #  #    #   #   # #
 ## #  ###   ###  #   #   #   #   # #   # #####     ####  ##### ####  #   #   #    ###  #

Welcome to the QXD Terminal.
This terminal is attached to a velkor container that is running on your current worker {{.name}}.

Available tooling depends on the container image ({{.image}}).
)";

std::string BuildBanner() {
  std::string text(kBanner.substr(1));  // the raw literal starts after a line feed
  return ReplaceAll(text, "\n", "\r\n");
}

// Reads prefix first, then src.
class PrefixedReader : public base::Reader {
 public:
  PrefixedReader(std::string prefix, base::Reader* src) : prefix_(std::move(prefix)), src_(src) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    if (at_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - at_);
      std::copy_n(prefix_.data() + at_, k, p);
      at_ += k;
      return k;
    }
    return src_->Read(p, n);
  }

 private:
  std::string prefix_;
  size_t at_ = 0;
  base::Reader* src_;
};

// Hangs up what a closing terminal hangs up: SIGHUP to the processes on the
// terminal that carry marker in their environment (the shell and its
// foreground job) and to every other process of their sessions. A process
// the user detached into a session of its own (setsid, a daemon) has no
// terminal and keeps running, though it inherited the marker. The engine
// API cannot signal an exec, and an engine keeps a shell whose attach has
// gone (with its monitor process) until the shell ends, even past the
// container's removal.
base::Error HangUp(const std::shared_ptr<engine::client::Client>& dc, const std::string& containerID,
                   const std::string& marker) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kHangUpTimeout);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  container::ExecOptions exec;
  // The marker is hex: nothing in it is special to the shell or to grep.
  // /proc/PID/stat after the command's name: state, parent, group, session,
  // terminal. Session 0 is one outside the container's view: only the
  // marked processes themselves go then.
  exec.Cmd = std::vector<std::string>{
      "sh", "-c",
      "t=; s=; for f in $(grep -lszxF '" + marker +
          "' /proc/[0-9]*/environ); do p=${f#/proc/}; p=${p%/environ}; "
          "read -r l 2>/dev/null < /proc/$p/stat || continue; set -- ${l##*') '}; [ \"$5\" != 0 ] || continue; t=\"$t $p\"; "
          "case \" $s \" in *\" $4 \"*) ;; *) [ \"$4\" = 0 ] || s=\"$s $4\";; esac; done; "
          "[ -n \"$s\" ] && for f in /proc/[0-9]*/stat; do read -r l 2>/dev/null < $f || continue; "
          "set -- ${l##*') '}; q=${f#/proc/}; q=${q%/stat}; case \" $s \" in *\" $4 \"*) "
          "case \" $t \" in *\" $q \"*) ;; *) t=\"$t $q\";; esac;; esac; done; "
          "for p in $t; do kill -HUP $p 2>/dev/null; done; exit 0"};
  exec.AttachStdout = true;
  exec.AttachStderr = true;
  auto [created, err] = dc->ContainerExecCreate(ctx, containerID, exec);
  if (err) return base::Wrap(err, "container exec create");
  // Attached to its end: an engine marks a detached exec as ended only
  // when it next cleans up, minutes later.
  auto hr = dc->ContainerExecAttach(ctx, created.ID, container::ExecStartOptions{});
  if (!hr) return base::Wrap(hr.error(), "container exec attach");
  hr->CloseWrite().Ignore();  // it reads no input
  auto unhook = base::AfterFunc(ctx, [conn = hr->Conn] { conn->Close().Ignore(); });
  auto drained = base::ReadAll(*hr->Reader);
  unhook();
  hr->Close();
  if (ctx.Err()) return base::Wrap(ctx.Err(), "container exec");
  if (!drained && !base::Is(drained.error(), base::ErrEOF())) return base::Wrap(drained.error(), "container exec");
  return base::Error();
}

class containerExecTerminal : public Backend {
 public:
  containerExecTerminal(std::string banner, engine::client::HijackedResponse hr,
                        std::shared_ptr<engine::client::Client> dc, std::string id, std::string containerID,
                        std::string marker, agent::logs::Slog log)
      : hr_(std::move(hr)),
        reader_(std::move(banner), hr_.Reader.get()),
        dc(std::move(dc)),
        id(std::move(id)),
        containerID_(std::move(containerID)),
        marker_(std::move(marker)),
        log_(std::move(log)) {}

  base::Result<size_t> Read(char* p, size_t n) override { return reader_.Read(p, n); }
  base::Result<size_t> Write(const char* p, size_t n) override { return hr_.Conn->Write(p, n); }
  // Ends the shell before its stream: a shell left behind keeps its
  // engine's exec session for ever.
  base::Error Close() override {
    if (!closed_.exchange(true)) {
      if (auto err = HangUp(dc, containerID_, marker_))
        log_.Warn("Failed to end the container shell", "id", containerID_, "err", err);
    }
    hr_.Close();
    return base::Error();
  }
  base::Error ResizeTerminal(int columns, int rows) override {
    container::ResizeOptions size;
    size.Height = static_cast<uint64_t>(rows);
    size.Width = static_cast<uint64_t>(columns);
    return dc->ContainerExecResize(base::Background(), id, size);
  }
  std::map<std::string, std::string> WindowTitleVariables() override {
    return {{"hostname", "container:" + id.substr(0, 12)}};
  }

 private:
  engine::client::HijackedResponse hr_;
  PrefixedReader reader_;
  const std::shared_ptr<engine::client::Client> dc;
  const std::string id;  // of the exec instance
  const std::string containerID_;
  const std::string marker_;  // NAME=VALUE in the shell's environment
  const agent::logs::Slog log_;
  std::atomic<bool> closed_{false};
};

class containerLogsTerminal : public Backend {
 public:
  containerLogsTerminal(std::string id, std::shared_ptr<base::ReadCloser> decoded, base::http::BodyPtr logs,
                        std::shared_ptr<engine::client::Client> dc, std::shared_ptr<std::atomic<bool>> closing)
      : closing_(std::move(closing)),
        decoded_(std::move(decoded)),
        logs_(std::move(logs)),
        reader_("Container logs for container: " + id + " \r\n\r\n", decoded_.get()),
        dc(std::move(dc)),
        id(std::move(id)) {}

  base::Result<size_t> Read(char* p, size_t n) override { return reader_.Read(p, n); }
  // Logs take no input: it is dropped.
  base::Result<size_t> Write(const char*, size_t) override { return size_t{0}; }
  base::Error Close() override {
    *closing_ = true;
    return logs_->Close();
  }
  base::Error ResizeTerminal(int, int) override { return base::Error(); }
  std::map<std::string, std::string> WindowTitleVariables() override {
    return {{"hostname", "logs:" + id.substr(0, 12)}};
  }

 private:
  const std::shared_ptr<std::atomic<bool>> closing_;  // set once Close begins
  std::shared_ptr<base::ReadCloser> decoded_;
  base::http::BodyPtr logs_;
  PrefixedReader reader_;
  const std::shared_ptr<engine::client::Client> dc;
  const std::string id;  // as given in the URL
};

// Writes to w with every line feed turned into carriage return and line feed.
class CRLFWriter : public base::Writer {
 public:
  explicit CRLFWriter(base::Writer& w) : w_(w) {}
  base::Result<size_t> Write(const char* p, size_t n) override {
    std::string out;
    out.reserve(n + n / 16);
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == '\n') out += '\r';
      out += p[i];
    }
    auto r = w_.Write(out);
    if (!r) return r.error();
    return n;
  }

 private:
  base::Writer& w_;
};

// A pipe's reading side that also keeps the decoder's writer alive.
class DecodedReader : public base::ReadCloser {
 public:
  explicit DecodedReader(std::shared_ptr<base::PipeReader> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(char* p, size_t n) override { return r_->Read(p, n); }
  base::Error Close() override { return r_->Close(); }

 private:
  std::shared_ptr<base::PipeReader> r_;
};

// The body as it is (a terminal's output), or split from the engine's
// frames with both streams into one, on a task that owns the pipe's writer.
base::Result<std::shared_ptr<base::ReadCloser>> decode(bool tty, const base::http::BodyPtr& logs, const std::string& id,
                                                       const agent::logs::Slog& log,
                                                       const std::shared_ptr<std::atomic<bool>>& closing) {
  if (tty) return std::shared_ptr<base::ReadCloser>(logs);
  auto ends = base::Pipe();
  auto task = base::TryGo(
      [ends, logs, id, log, closing] {
        CRLFWriter out(*ends.writer);
        auto res = engine::client::StdCopy(out, out, *logs);
        if (res.err) {
          // Our own Close cuts the stream: that is the end, not a fault.
          if (base::Is(res.err, base::ErrCanceled()) || *closing) log.Trace("Request context cancelled", "id", id);
          else log.Warn("Failed to decode velkor output", "id", id, "err", res.err);
        }
        ends.reader->Close().Ignore();
        ends.writer->Close().Ignore();
      },
      "container-logs-decode");
  if (!task) return task.error();
  return std::shared_ptr<base::ReadCloser>(std::make_shared<DecodedReader>(ends.reader));
}

}  // namespace

const std::string& WelcomeBanner() {
  static const std::string banner = BuildBanner();
  return banner;
}

base::Result<std::unique_ptr<Backend>> newContainerExecTerminal(const std::shared_ptr<engine::client::Client>& c,
                                                                const std::string& containerID,
                                                                const agent::logs::Slog& log) {
  const base::Context ctx = base::Background();
  container::ExecOptions exec;
  exec.Tty = true;
  exec.AttachStdin = true;
  exec.AttachStderr = true;
  exec.AttachStdout = true;
  auto nonce = base::RandomBytes(16);
  if (!nonce) return base::Wrap(nonce.error(), "terminal session id");
  std::string marker = std::string(kSessionVariable) + "=" + base::HexEncode(*nonce);
  exec.Env = std::vector<std::string>{"TERM=xterm-256color", "COLORTERM=truecolor", marker};
  exec.Cmd = std::vector<std::string>{"sh"};
  auto [created, err] = c->ContainerExecCreate(ctx, containerID, exec);
  if (err) return base::Wrap(err, "container exec create");
  const std::string execID = created.ID;
  container::ExecStartOptions attach;
  attach.Tty = true;
  // The attach is the exec's one start: engines differ in what they answer
  // to a second one.
  auto hr = c->ContainerExecAttach(ctx, execID, attach);
  if (!hr) return base::Wrap(hr.error(), "container exec attach");
  std::string name = "QXD";
  if (auto [info, ierr] = c->Info(ctx); ierr) {
    log.Debug("Failed to get velkor info", "id", containerID, "err", ierr);
  } else {
    name = info.Name + "/" + info.ServerVersion;
  }
  std::string image = "unknown";
  if (auto [inspect, cerr] = c->ContainerInspect(ctx, containerID); cerr) {
    log.Debug("Failed to get container info", "id", containerID, "err", cerr);
  } else if (inspect.Config) {
    image = inspect.Config->Image;
  }
  std::string banner = ReplaceAll(WelcomeBanner(), "{{.name}}", name);
  banner = ReplaceAll(banner, "{{.image}}", image);
  return std::unique_ptr<Backend>(std::make_unique<containerExecTerminal>(std::move(banner), std::move(*hr), c, execID,
                                                                              containerID, std::move(marker), log));
}

base::Result<std::unique_ptr<Backend>> newContainerLogsTerminal(const std::shared_ptr<engine::client::Client>& c,
                                                                const std::string& id, const agent::logs::Slog& log) {
  const base::Context ctx = base::Background();
  // The client has no time-out here (the log stream stays open), so the
  // inspect gets one of its own: an agent that never answers must not hold
  // the browser connection's task for ever.
  auto [inspect_ctx, cancel] = base::WithTimeout(ctx, kInspectTimeout);
  auto [inspect, err] = c->ContainerInspect(inspect_ctx, id);
  cancel();
  if (err) return base::Wrap(err, "container inspect");
  bool tty = inspect.Config && inspect.Config->Tty;
  container::LogsOptions options;
  options.ShowStdout = true;
  options.ShowStderr = true;
  options.Follow = true;
  auto logs = c->ContainerLogs(ctx, id, options);
  if (!logs) return base::Wrap(logs.error(), "container logs");
  auto closing = std::make_shared<std::atomic<bool>>(false);
  auto decoded = decode(tty, *logs, id, log, closing);
  if (!decoded) {
    (*logs)->Close().Ignore();
    return decoded.error();
  }
  return std::unique_ptr<Backend>(std::make_unique<containerLogsTerminal>(id, *decoded, *logs, c, closing));
}

}  // namespace desktop::terminal
