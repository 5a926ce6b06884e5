// SSH client over any byte stream: logs in with a signer, then opens
// channels that reach the rest of the program as base::net::Streams (to a
// TCP address or a unix socket on the far side, or a command), listens on
// the far side's TCP addresses, and sends keep-alive requests.
//
//   auto c = rvsdk::ssh::NewClientConn(ctx, conn, "10.0.0.5:22",
//                                      {.user = "root", .signer = signer});
//   if (!c) return c.error();                  // "ssh: handshake failed: ..."
//   auto s = (*c)->Dial(ctx, "unix", "/var/run/velkor.sock");
//   (*c)->Close();
//
// A task of the client's own runs the SSH session; other tasks reach it
// through queues, or write into it under the session's lock, so one Client
// (and each of its streams) may be used from several tasks at once. Half-closing a
// channel stream (CloseWrite) sends SSH EOF.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net/listener.h"
#include "base/net/stream.h"
#include "rvsdk/ssh/key.h"

namespace rvsdk::ssh {

// Decides whether the server's host key is acceptable: a failure ends the
// handshake with that error. hostname is the address given to NewClientConn.
using HostKeyCallback =
    std::function<base::Error(const std::string& hostname, const std::string& remote, const PublicKey& key)>;

struct ClientConfig {
  // The user to log in as.
  std::string user;
  // The only key offered; public-key authentication is the only method.
  std::shared_ptr<Signer> signer;
  // Host-key algorithms accepted, in order of preference; empty: the
  // signer's own key type.
  std::vector<std::string> host_key_algorithms;
  // Called with the server's host key; unset accepts every key.
  HostKeyCallback host_key_callback;
};

// The streams of a command run on the far side: stdin is written, stdout
// read through the Stream itself; Wait gives the exit status.
class Session : public base::net::Stream {
 public:
  // The exit status once the command has ended and its output has been
  // read to the end (or the stream closed). Fails with the connection's
  // error, or "ssh: command ended without an exit status".
  [[nodiscard]] virtual base::Result<int> Wait(const base::Context& ctx) = 0;
  // What the command wrote to its standard error so far (at most 1 MiB).
  virtual std::string Stderr() const = 0;
  // Tells a shell's pseudo-terminal its new size (window-change, no reply
  // wanted). Fails once the channel has ended, or for a plain command.
  [[nodiscard]] virtual base::Error WindowChange(int rows, int columns) {
    (void)rows;
    (void)columns;
    return base::New("ssh: no pseudo-terminal");
  }
};
using SessionPtr = std::shared_ptr<Session>;

class Client {
 public:
  virtual ~Client() = default;

  // Opens a channel: network "tcp", "tcp4" or "tcp6" with "host:port"
  // (direct-tcpip), or "unix" with a socket path
  // (direct-streamlocal@openssh.com). The context bounds the opening only.
  // Fails with "ssh: open channel: <reason>" when the server refuses, or
  // the connection's error once it has ended.
  [[nodiscard]] virtual base::Result<base::net::StreamPtr> Dial(const base::Context& ctx, const std::string& network,
                                                                const std::string& address) = 0;
  // Asks the server to listen on "host:port" (port 0: the server picks)
  // and hands each accepted connection to the returned listener, whose
  // Address() carries the real port. Only TCP networks are offered.
  [[nodiscard]] virtual base::Result<base::net::ListenerPtr> Listen(const base::Context& ctx,
                                                                    const std::string& network,
                                                                    const std::string& address) = 0;
  // Runs command in a new session channel.
  [[nodiscard]] virtual base::Result<SessionPtr> Exec(const base::Context& ctx, const std::string& command) = 0;
  // Runs the user's shell on a pseudo-terminal of type term sized rows by
  // columns (no terminal modes). Everything the shell writes comes through
  // the stream. Fails with "ssh: open channel: ...", "ssh: request pty:
  // ..." or "ssh: start shell: ...".
  [[nodiscard]] virtual base::Result<SessionPtr> Shell(const base::Context& ctx, const std::string& term, int rows,
                                                       int columns) {
    (void)ctx, (void)term, (void)rows, (void)columns;
    return base::New("ssh: shells are not supported");
  }

  // Sends the keep-alive global request ("keepalive@openssh.com", reply
  // wanted) and waits for the server's answer; any answer, a refusal
  // included, is success. Fails with an error where Is(err, base::ErrEOF())
  // holds once the connection has ended, or with the context's error.
  [[nodiscard]] virtual base::Error KeepAlive(const base::Context& ctx) = 0;

  // How long the server has sent nothing at all (no channel data, no
  // window adjust, no reply): Duration::max() when the transport cannot
  // tell. A server that sends is alive, however late its replies.
  virtual base::Duration Silence() const { return base::Duration::max(); }
  // Bytes of ours still on their way: not yet acknowledged by the server
  // (a TCP transport) or not yet taken by the transport (any other). 0
  // when it cannot tell.
  virtual int64_t Unsent() const { return 0; }
  // Bytes of ours the link has taken since the connection began (the
  // server's acknowledgements, or what the transport accepted); grows while
  // the link moves our bytes. 0 when it cannot tell.
  virtual int64_t Acked() const { return 0; }
  // Channels waiting on the server: opened and not yet answered, or written
  // to with nothing come back on them since. A stream that has had its
  // answer and waits quietly for more does not count.
  virtual int64_t AwaitingAnswers() const { return 0; }
  // Given a value each time a channel starts waiting on the server (room
  // for one; a value not taken yet stands for the later ones).
  virtual base::Chan<base::Unit> AwaitStarted() const { return base::MakeChan<base::Unit>(1); }

  // Closes the connection and every channel; streams then fail at once.
  // Safe to call more than once and from any task.
  virtual base::Error Close() = 0;
  // Closed when the connection has ended, by Close or by a failure.
  virtual base::Chan<base::Unit> Done() const = 0;
  // Why the connection ended (ErrEOF() for a peer that went away).
  virtual base::Error Err() const = 0;

  virtual std::string RemoteAddress() const = 0;
  virtual std::string ServerVersion() const = 0;
};

using ClientPtr = std::shared_ptr<Client>;

// A transport that only counts what passes through the stream it wraps
// (traffic statistics). When that stream is a socket, the session reads
// and writes the socket itself, without copying tasks in between, and
// reports the bytes it moved instead. The session calls it from its own
// task; SetRefresh once, before the handshake.
class CountingTransport {
 public:
  virtual ~CountingTransport() = default;
  // The stream under the counting.
  virtual base::net::StreamPtr Inner() const = 0;
  // Bytes read and written on the socket since the last call.
  virtual void Counted(int64_t read, int64_t wrote) = 0;
  // refresh makes the session call Counted with what it has moved so far,
  // before it returns (it waits a second at most; nothing once ended).
  virtual void SetRefresh(std::function<void()> refresh) = 0;
};

// Runs the client side of the SSH protocol over conn (which the client owns
// from then on) and logs in. A socket stream (or a CountingTransport over
// one) is handed to libssh directly; any other stream is copied to it. addr names the peer for the host-key check.
// The context bounds the handshake: when it ends first conn is closed and
// the call fails with the context's error wrapped. Fails with "ssh:
// handshake failed: <reason>" or "ssh: unable to authenticate: <reason>".
[[nodiscard]] base::Result<ClientPtr> NewClientConn(const base::Context& ctx, base::net::StreamPtr conn,
                                                    const std::string& addr, const ClientConfig& config);

}  // namespace rvsdk::ssh
