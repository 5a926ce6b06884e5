/*
 * Builds the small ISO disk from which cloud-init configures a virtual machine at boot.
 * generateCIDataDiskFile first collects the texts: user data with the SSH key, proxy settings and
 * CA certificates, meta data with an instance id, and optionally a network configuration. WriteISO
 * then packs them into an image with libisofs. Certificates come from the macOS keychain and the
 * user's certs.d folder, and both pass through decodeCACerts, which keeps only CA certificates. A
 * certificate source that fails is logged and adds nothing, whereas a YAML or ISO error ends the
 * call.
 */
#include "agent/pkg/vm/cidata.h"

#include <fcntl.h>
#include <glob.h>
// The writer hands its image out as a burn_source, declared only in this mode.
#define LIBISOFS_WITHOUT_LIBBURN 1
#include <libisofs/libisofs.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "agent/pkg/logs/logs.h"
#include "base/exec.h"
#include "base/fs.h"

namespace agent::vm {
namespace {

// The upper-case name wins. A variable set to nothing counts as unset, so the lower-case one is
// still tried; with neither, the result is empty.
std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? v : "";
}

// Inside double quotes a shell still reads ", \, $ and `.
std::string ShellQuoted(const std::string& v) {
  // For example a$b becomes "a\$b", which the shell reads back as a$b.
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct ISOFiles {
  std::vector<std::pair<std::string, std::string>> files;  // name, content
};

base::Error WriteISO(const std::string& path, const ISOFiles& in) {
  static std::once_flag once;
  static int initErr = 0;
  // The library is set up once per process, and its result is kept so that later calls report the
  // same failure.
  std::call_once(once, [] { initErr = iso_init(); });
  if (initErr < 0) return base::Errorf("initialise the ISO writer: error {}", initErr);

  // The mode given to open() applies only to a file it creates, so an old file is removed first to
  // end up with 0600.
  if (auto err = base::fs::Remove(path); err && !base::fs::IsNotExist(err)) return err;
  IsoImage* image = nullptr;
  if (int r = iso_image_new("cidata", &image); r < 0) return base::Errorf("new ISO image: error {}", r);
  std::unique_ptr<IsoImage, void (*)(IsoImage*)> imageGuard(image, iso_image_unref);
  iso_image_set_volume_id(image, "cidata");
  IsoDir* root = iso_image_get_root(image);
  for (const auto& [name, content] : in.files) {
    // The stream owns its buffer and frees it with free().
    auto* buf = static_cast<unsigned char*>(std::malloc(content.size() ? content.size() : 1));
    std::memcpy(buf, content.data(), content.size());
    IsoStream* stream = nullptr;
    if (int r = iso_memory_stream_new(buf, content.size(), &stream); r < 0) {
      // The stream takes over the buffer only on success, so until then it is ours to free.
      std::free(buf);
      return base::Errorf("add {:?} to the ISO image: error {}", name, r);
    }
    IsoFile* file = nullptr;
    int r = iso_tree_add_new_file(root, name.c_str(), stream, &file);  // takes our reference
    if (r < 0) return base::Errorf("add {:?} to the ISO image: error {}", name, r);
    iso_node_set_permissions(reinterpret_cast<IsoNode*>(file), 0444);
  }

  IsoWriteOpts* opts = nullptr;
  if (int r = iso_write_opts_new(&opts, 0); r < 0) return base::Errorf("ISO write options: error {}", r);
  std::unique_ptr<IsoWriteOpts, void (*)(IsoWriteOpts*)> optsGuard(opts, iso_write_opts_free);
  // Rock Ridge carries names such as "user-data" and the permissions set above, which plain ISO
  // 9660 names and records cannot hold.
  iso_write_opts_set_rockridge(opts, 1);
  iso_write_opts_set_relaxed_vol_atts(opts, 1);  // keeps the volume id in lower case
  burn_source* src = nullptr;
  if (int r = iso_image_create_burn_source(image, opts, &src); r < 0)
    return base::Errorf("create the ISO image: error {}", r);

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The source already exists, so it is stopped first, then its data is released, and last the
    // struct itself.
    src->cancel(src);
    src->free_data(src);
    free(src);
    return base::fs::NewPathError("open", path, errno);
  }
  base::Error err;
  // 2048 bytes is the ISO sector size, the unit the source hands out. read_xt gives 0 at the end
  // of the image and a negative number on failure.
  unsigned char block[2048];
  while (true) {
    int n = src->read_xt(src, block, sizeof block);
    if (n < 0) {
      err = base::Errorf("write the ISO image: error {}", n);
      src->cancel(src);
      break;
    }
    if (n == 0) break;
    if (::write(fd, block, size_t(n)) != n) {
      err = base::fs::NewPathError("write", path, errno);
      src->cancel(src);
      break;
    }
  }
  src->free_data(src);
  free(src);
  // Closing can report a write error that came late; it counts only when there is no earlier error
  // to return.
  if (::close(fd) < 0 && !err) err = base::fs::NewPathError("close", path, errno);
  return err;
}

}  // namespace

// Empty when there is no home folder, which casFromVelkorCertsD takes as nothing to read.
std::string certsDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "";
  return std::string(home) + "/.velkor/certs.d";
}

std::string proxySH() {
  std::string out;
  // Whichever spelling is set, the script exports the lower-case name: HTTPS_PROXY=p:80 gives
  // export https_proxy="p:80". With no proxy set the script is empty.
  for (auto [var, upper, lower] : {std::tuple{"http_proxy", "HTTP_PROXY", "http_proxy"},
                                   std::tuple{"https_proxy", "HTTPS_PROXY", "https_proxy"},
                                   std::tuple{"no_proxy", "NO_PROXY", "no_proxy"}}) {
    std::string v = Env(upper, lower);
    if (!v.empty()) out += fmt::format("export {}={}\n", var, ShellQuoted(v));
  }
  return out;
}

namespace {

// The PEM blocks of data, each from its BEGIN line to its END line, so
// that a malformed block can be skipped without losing those after it. A
// block without an END line is given up to the next BEGIN (or the end).
std::vector<std::string> PemBlocks(const std::string& data) {
  static const std::string kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  std::vector<std::string> blocks;
  size_t pos = data.find(kBegin);
  while (pos != std::string::npos) {
    size_t next = data.find(kBegin, pos + kBegin.size());
    size_t end = data.find(kEnd, pos + kBegin.size());
    // An END line belongs to this block only when it comes before the next BEGIN. With BEGIN at 0
    // and 40 and the first END at 70, the first block is 0 to 40 and the second keeps its END.
    if (end != std::string::npos && (next == std::string::npos || end < next)) {
      size_t close = data.find(kDashes, end + kEnd.size());
      end = close == std::string::npos ? data.size() : close + kDashes.size();
    } else {
      end = next == std::string::npos ? data.size() : next;
    }
    blocks.push_back(data.substr(pos, end - pos) + "\n");
    // The search resumes at the end of this block, which lies past its start, so the loop always
    // moves on.
    pos = data.find(kBegin, end);
  }
  return blocks;
}

}  // namespace

// Returns each CA certificate in data as its own PEM text, in the order found. Other blocks are
// logged and skipped, so one bad entry does not cost the rest.
std::vector<std::string> decodeCACerts(const std::string& data) {
  std::vector<std::string> out;
  auto log = logs::Logger();
  for (const std::string& block : PemBlocks(data)) {
    // The BIO reads the block's memory in place, so block must outlive it. A fresh one per block
    // keeps a failed read from affecting the next.
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(block.data(), int(block.size())), BIO_free);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      char why[256] = {0};
      ERR_error_string_n(e, why, sizeof why);
      // OpenSSL's error queue belongs to the thread; left filled, it could explain a later failure
      // with this block's error.
      ERR_clear_error();
      log.Warn("Failed to decode PEM block", "err", base::New(e ? why : "malformed PEM block"));
      continue;
    }
    std::string type = name;
    // Copied so that OpenSSL's three buffers can be freed here, ahead of the early exits below.
    std::string bytes(reinterpret_cast<char*>(der), size_t(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (type != "CERTIFICATE") {
      log.Debug("Skipping non-certificate file", "block_type", type);
      continue;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::unique_ptr<X509, void (*)(X509*)> cert(d2i_X509(nullptr, &p, long(bytes.size())), X509_free);
    // d2i_X509 moves p past what it read, so p short of the end means extra bytes after the
    // certificate.
    if (!cert || p != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()) {
      log.Warn("Failed to parse cert", "err", base::New("x509: malformed certificate"));
      continue;
    }
    char dn[512] = {0};
    X509_NAME_oneline(X509_get_subject_name(cert.get()), dn, sizeof dn);
    // Both tests must pass. X509_check_ca also accepts some certificates without the CA basic
    // constraint, such as self-signed version 1 roots, while EXFLAG_CA needs that constraint.
    if (X509_check_ca(cert.get()) == 0 || !(X509_get_extension_flags(cert.get()) & EXFLAG_CA)) {
      log.Debug("Skipping non-CA cert", "name", std::string(dn));
      continue;
    }
    log.Debug("Adding CA certificate to embedded runtime truststore", "name", std::string(dn));
    std::unique_ptr<BIO, int (*)(BIO*)> outBio(BIO_new(BIO_s_mem()), BIO_free);
    // Writing the parsed certificate out anew drops any PEM headers the block carried.
    PEM_write_bio_X509(outBio.get(), cert.get());
    char* pem = nullptr;
    // pem points into the BIO's own memory, so the text is copied before outBio goes.
    long n = BIO_get_mem_data(outBio.get(), &pem);
    out.emplace_back(pem, size_t(n));
  }
  return out;
}

std::vector<std::string> casFromSystemKeychain() {
  // Only macOS has the keychain; elsewhere that is no failure, said once.
  if (auto st = base::fs::Stat(securityTool); !st && base::fs::IsNotExist(st.error())) {
    static std::atomic<bool> told{false};
    // exchange returns the old value, so just the first caller logs, even among threads.
    if (!told.exchange(true))
      logs::Logger().Debug("No system keychain tool: no keychain certificates for the embedded runtime", "path",
                           securityTool);
    return {};
  }
  // -a asks for every match and -p for PEM, the form decodeCACerts reads.
  base::exec::Cmd cmd{.Path = securityTool, .Args = {"find-certificate", "-a", "-p", kSystemKeychain}};
  auto [out, err] = cmd.Output(base::Background());
  if (err) {
    logs::Logger().Warn("Failed to get certs from system keychain", "err", err);
    return {};
  }
  auto certs = decodeCACerts(out);
  if (!certs.empty())
    logs::Logger().Info("Adding CA certificates from keychain to embedded runtime truststore", "keychain",
                        std::string(kSystemKeychain), "count", certs.size());
  return certs;
}

std::vector<std::string> casFromVelkorCertsD(const std::string& dir) {
  std::vector<std::string> out;
  if (dir.empty()) return out;
  auto log = logs::Logger();
  glob_t g{};
  // Looks exactly one folder deep, as in certs.d/<registry>/ca.crt. No match is an ordinary
  // result, not an error.
  int r = ::glob((dir + "/*/ca.crt").c_str(), 0, nullptr, &g);
  if (r != 0 && r != GLOB_NOMATCH) {
    log.Error("Failed to read certs from ~/.velkor/certs.d", "err", base::Errorf("glob failed: {}", r));
    globfree(&g);
    return out;
  }
  for (size_t i = 0; i < g.gl_pathc; i++) {
    std::string path = g.gl_pathv[i];
    auto data = base::fs::ReadFile(path);
    if (!data) {
      log.Warn("Failed to read file", "path", path, "err", data.error());
      continue;
    }
    auto certs = decodeCACerts(*data);
    out.insert(out.end(), certs.begin(), certs.end());
  }
  globfree(&g);
  if (!out.empty())
    log.Info("Adding CA certificates from directory to embedded runtime truststore", "path", dir, "count",
             out.size());
  return out;
}

// Keychain certificates come first. Either list may be empty, and neither source can make this
// fail.
std::vector<std::string> getCACerts() {
  auto certs = casFromSystemKeychain();
  auto more = casFromVelkorCertsD(certsDir());
  certs.insert(certs.end(), more.begin(), more.end());
  return certs;
}

base::Result<std::string> userData(const std::string& publicKey) {
  auto cas = getCACerts();
  YAML::Emitter y;
  y << YAML::BeginMap;
  y << YAML::Key << "write_files" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  y << YAML::Key << "path" << YAML::Value << "/etc/profile.d/proxy.sh";
  // A literal block keeps the script's line breaks as they are.
  y << YAML::Key << "content" << YAML::Value << YAML::Literal << proxySH();
  // Quoted so that YAML readers keep the mode as text; a bare 0644 could be read as a number.
  y << YAML::Key << "permissions" << YAML::Value << YAML::DoubleQuoted << "0644";
  y << YAML::EndMap << YAML::EndSeq;
  y << YAML::Key << "ssh_authorized_keys" << YAML::Value << YAML::BeginSeq << publicKey << YAML::EndSeq;
  y << YAML::Key << "disable_root" << YAML::Value << false;
  y << YAML::Key << "ssh_genkeytypes" << YAML::Value << YAML::BeginSeq << "ed25519" << YAML::EndSeq;
  // With no certificates the whole ca_certs key is left out.
  if (!cas.empty()) {
    y << YAML::Key << "ca_certs" << YAML::Value << YAML::BeginMap << YAML::Key << "trusted" << YAML::Value
      << YAML::BeginSeq;
    for (const auto& c : cas) y << YAML::Literal << c;
    y << YAML::EndSeq << YAML::EndMap;
  }
  y << YAML::EndMap;
  // The emitter remembers an error and ignores later output, so one check at the end covers every
  // step above.
  if (!y.good()) return base::Wrap(base::New(y.GetLastError()), "marshal cloud init user data");
  // cloud-init recognises this format by its first line, so nothing may come before it.
  return "#cloud-config\n" + std::string(y.c_str()) + "\n";
}

// cloud-init repeats its per-instance steps when the id changes. The id counts whole seconds, so
// two disks made within one second share it.
std::string metaData() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("instance-id: iid-{}", now.count());
}

// Describes two physical interfaces, eth0 and eth1, each taking its address by DHCP.
std::string networkConfigYAML() {
  YAML::Emitter y;
  y << YAML::BeginMap << YAML::Key << "version" << YAML::Value << 1u;
  y << YAML::Key << "config" << YAML::Value << YAML::BeginSeq;
  for (const char* name : {"eth0", "eth1"}) {
    y << YAML::BeginMap << YAML::Key << "type" << YAML::Value << "physical";
    y << YAML::Key << "name" << YAML::Value << name;
    y << YAML::Key << "subnets" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
    y << YAML::Key << "type" << YAML::Value << "dhcp" << YAML::EndMap << YAML::EndSeq;
    y << YAML::EndMap;
  }
  y << YAML::EndSeq << YAML::EndMap;
  return std::string(y.c_str()) + "\n";
}

base::Error generateCIDataDiskFile(const std::string& path, const std::string& publicKey, bool withNetworkConfig) {
  // Built before the disk is touched, so a failure here leaves an existing file at path as it was.
  auto ud = userData(publicKey);
  if (!ud) return ud.error();
  ISOFiles files;
  // cloud-init looks for these exact file names on a volume labelled "cidata".
  files.files.push_back({"meta-data", metaData()});
  files.files.push_back({"user-data", *ud});
  if (withNetworkConfig) files.files.push_back({"network-config", networkConfigYAML()});
  return WriteISO(path, files);
}

}  // namespace agent::vm
