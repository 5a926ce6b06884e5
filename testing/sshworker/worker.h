// SSHWorker: a real OpenSSH server (Debian's /usr/sbin/sshd) on a loopback
// port, standing in for a leased worker or the VM guest in tests. It runs
// with its own configuration, host key and authorized key in a temporary
// folder and lets "root" in by public key only. Tests run as root.
//
//   auto w = testing::sshworker::SSHWorker::Start({
//       .authorized_key = "ssh-ed25519 AAAA... test",   // or empty: see below
//       .engine_socket = engine->Address()});           // optional
//   std::string url = "tcp://" + (*w)->Address();       // "127.0.0.1:PORT"
//   (*w)->Stop();  ...  (*w)->Continue();               // SIGSTOP / SIGCONT
//   (*w)->Restart({.new_host_key = true});              // same port
//
//   // OpenSSH's own client against it:
//   std::vector<std::string> argv = (*w)->SSHCommand({"-T"}, {"true"});
//
// Interface, kept small and stable:
// - Options.authorized_key: the public key (OpenSSH one-line form) allowed
//   for root. Empty: the worker makes a client key pair of its own and
//   authorizes it; ClientKeyPath() names the private key file.
// - Options.client_key: make the client key pair in addition to
//   authorized_key.
// - Options.engine_socket: when set, sshd runs in a private mount namespace
//   whose /run (so also /var/run) is a folder of the worker's own holding
//   "velkor.sock", a link to this path. Channels to "/var/run/velkor.sock"
//   then reach the stand-in engine; the machine's /run is never touched.
// - Address(), Port(), HostPublicKey(), ClientKeyPath(), SSHCommand().
// - Stop()/Continue(): SIGSTOP/SIGCONT to sshd and every process it started
//   (the per-connection processes included), so established connections
//   hang too. The destructor continues and ends them all.
// - CutConnections(): SIGKILL to every process below sshd (the
//   per-connection processes), as a worker that drops its connections; the
//   listener stays and takes new ones.
// - Restart(): ends sshd and its connections and starts it again on the
//   same port, with a new host key when asked.
// - Commands run with HOME set to a folder of the worker's own, so that
//   root's start-up files on this machine are not read.
// - Log(): what sshd wrote to its standard error (for failure messages).
//
// One SSHWorker may be used from several tasks; its calls are serialised.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/support/tempdir.h"

namespace testing::sshworker {

struct Options {
  // The public key allowed to log in as root ("ssh-ed25519 AAAA... c").
  // Empty: a key pair is made and ClientKeyPath() names its private key.
  std::string authorized_key;
  // Make (and authorize) that client key pair even when authorized_key is
  // given, so that both may log in.
  bool client_key = false;
  // A unix socket path reachable as "/var/run/velkor.sock" on the worker.
  // Empty: no engine socket (and no private mount namespace).
  std::string engine_socket;
  // sshd_config lines put ahead of the worker's own, so they win (sshd
  // keeps the first value of a keyword): "Ciphers ...\nLogLevel DEBUG1\n".
  std::string config;
  // When > 0: sshd joins the network and mount namespaces of this process
  // (a worker host of its own), listening on that namespace's loopback;
  // that host provides /run/sshd and anything else it offers. Excludes
  // engine_socket. sshd is then killed when the thread that started it
  // ends.
  pid_t namespaces_of = 0;
};

struct RestartOptions {
  bool new_host_key = false;
};

class SSHWorker {
 public:
  // Starts sshd and waits until it listens. Fails when sshd or ssh-keygen
  // is missing, or sshd does not come up (its log is in the error).
  [[nodiscard]] static base::Result<std::unique_ptr<SSHWorker>> Start(Options opts);
  ~SSHWorker();
  SSHWorker(const SSHWorker&) = delete;
  SSHWorker& operator=(const SSHWorker&) = delete;

  // "127.0.0.1:PORT".
  std::string Address() const;
  int Port() const;
  // The host key's public half in one-line form ("ssh-ed25519 AAAA...").
  std::string HostPublicKey() const;
  // The private key of the generated client key pair ("" when the caller
  // gave authorized_key).
  std::string ClientKeyPath() const;
  // An argv for OpenSSH's ssh client to root@127.0.0.1 on this worker with
  // the generated client key, host keys unchecked and nothing read from the
  // user's files; options go before the destination, command after it.
  std::vector<std::string> SSHCommand(const std::vector<std::string>& options,
                                      const std::vector<std::string>& command = {}) const;
  // The temporary folder the worker keeps its files in.
  std::string Dir() const;

  // SIGSTOP / SIGCONT to sshd and every process below it.
  base::Error Stop();
  base::Error Continue();
  // Kills every process below sshd and waits until they have exited (their
  // sockets closed). Fails when there is none.
  base::Error CutConnections();
  // Ends sshd and its connections, then starts it again on the same port.
  base::Error Restart(RestartOptions opts);
  // Kills the processes that serve established connections (as when one
  // dies); sshd itself keeps listening.
  base::Error EndConnections();

  std::string Log() const;

  // Also lets this public key (one-line form) log in as root from now on.
  base::Error AuthorizeKey(const std::string& line);

 private:
  SSHWorker() = default;
  base::Error MakeHostKey();
  base::Error Launch();
  void Kill();
  // The environment entry every session of this worker carries.
  std::string Mark() const;
  base::Error SignalTree(int sig);

  mutable std::mutex mu_;  // guards everything below
  Options opts_;
  std::unique_ptr<testing::support::TempDir> dir_;
  std::string client_key_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool stopped_ = false;
};

}  // namespace testing::sshworker
