// The login key pair and the SSH login as root into the guest.
#include <cstring>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/vm/vm.h"
#include "base/encoding.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/retry.h"
#include "base/strings.h"
#include <fmt/ranges.h>

namespace agent::vm {

base::Result<std::string> readPublicKey(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  if (!data) return base::Wrapf(data.error(), "failed to read ssh public key {}", base::Quote(path));
  return std::string(base::TrimSpace(*data));
}

base::Result<std::pair<std::string, std::string>> internalSSHKey(const std::string& dir) {
  if (dir.empty()) return base::New("no configuration folder for the login key");
  if (auto err = base::fs::MkdirAll(dir, 0700)) return base::Wrapf(err, "could not create {} directory", base::Quote(dir));
  std::string priv = base::fs::JoinPath(dir, "user");
  if (!base::fs::Stat(priv)) {
    base::exec::Cmd cmd;
    cmd.Path = "ssh-keygen";
    cmd.Args = {"-t", "ed25519", "-q", "-N", "", "-f", priv};
    cmd.CombineStderr = true;
    auto [out, err] = cmd.Output(base::Background());
    if (err) {
      std::string args = fmt::format("[{}]", fmt::join(cmd.Args, " "));
      return base::Wrapf(err, "failed to run ssh-keygen with {}: {}", args, base::Quote(out));
    }
  }
  auto pub = readPublicKey(priv + ".pub");
  if (!pub) return pub.error();
  return std::make_pair(priv, *pub);
}

namespace {

struct reader {
  std::string_view s;
  bool ok = true;
  uint32_t u32() {
    if (s.size() < 4) return ok = false, 0;
    uint32_t v = uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
                 uint8_t(s[3]);
    s.remove_prefix(4);
    return v;
  }
  std::string_view str() {
    uint32_t n = u32();
    if (!ok || s.size() < n) return ok = false, std::string_view();
    auto v = s.substr(0, n);
    s.remove_prefix(n);
    return v;
  }
};

}  // namespace

base::Result<std::string> parseOpenSSHEd25519(const std::string& text) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----", kEnd = "-----END OPENSSH PRIVATE KEY-----";
  auto b = text.find(kBegin), e = text.find(kEnd);
  if (b == std::string::npos || e == std::string::npos || e < b) return base::New("ssh: no key found");
  std::string b64;
  for (char c : text.substr(b + kBegin.size(), e - b - kBegin.size()))
    if (!std::isspace(uint8_t(c))) b64 += c;
  auto raw = base::Base64Decode(b64);
  if (!raw) return base::Wrap(raw.error(), "ssh: invalid key encoding");
  const std::string magic("openssh-key-v1", 15);
  if (raw->compare(0, magic.size(), magic) != 0) return base::New("ssh: invalid openssh private key format");
  reader r{std::string_view(*raw).substr(magic.size())};
  auto cipher = r.str();
  r.str();  // kdf name
  r.str();  // kdf options
  if (r.u32() != 1 || !r.ok) return base::New("ssh: multi-key files are not supported");
  r.str();  // public key
  if (cipher != "none") return base::New("ssh: this private key is passphrase protected");
  reader p{r.str()};
  if (!r.ok) return base::New("ssh: malformed OpenSSH key");
  if (p.u32() != p.u32() || !p.ok) return base::New("ssh: malformed OpenSSH key");
  if (p.str() != "ssh-ed25519") return base::New("ssh: unhandled key type");
  p.str();
  auto priv = p.str();
  if (!p.ok || priv.size() != 64) return base::New("ssh: malformed OpenSSH key");
  return std::string(priv);
}

base::Result<rvsdk::ssh::ClientPtr> createSSHClient(const base::Context& ctx, const base::net::Dialer& dialer,
                                                    const std::string& ip, const std::string& keyPath) {
  auto text = base::fs::ReadFile(keyPath);
  if (!text) return base::Wrap(text.error(), "failed to read SSH key");
  auto key = parseOpenSSHEd25519(*text);
  if (!key) return base::Wrap(key.error(), "failed to parse SSH key");
  auto signer = rvsdk::ssh::NewSignerFromKey(*key);
  if (!signer) return base::Wrap(signer.error(), "failed to parse SSH key");
  rvsdk::ssh::ClientConfig cfg{.user = "root", .signer = std::make_shared<rvsdk::ssh::Signer>(*signer)};

  std::string addr = ip + ":22";
  rvsdk::ssh::ClientPtr client;
  auto attempt = [&]() -> base::Error {
    auto [dctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
    auto conn = dialer(dctx, "tcp", addr);
    cancel();
    if (!conn) return base::Wrapf(conn.error(), "failed to connect to {}", addr);
    auto c = rvsdk::ssh::NewClientConn(ctx, *conn, addr, cfg);
    if (!c) return c.error();  // the connection is closed by the failed handshake
    client = *c;
    return base::Error();
  };
  auto err = base::retry::Do(ctx, attempt, base::retry::Attempts(0), base::retry::Delay(std::chrono::milliseconds(100)),
                             base::retry::MaxDelay(std::chrono::milliseconds(100)), base::retry::LastErrorOnly(true));
  if (err || !client) return base::Wrap(err ? err : base::New("no client"), "failed to dial SSH");
  return client;
}

}  // namespace agent::vm
