// The VM image, the data disk and the MAC address, kept in the VM folder
// between starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <openssl/evp.h>
#include <re2/re2.h>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/vm/vm.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/proxy.h"
#include "base/http/request.h"
#include "base/http/transport.h"

namespace agent::vm {

namespace {

struct ContentRange {
  int64_t first = -1, total = -1;  // -1: not given ("*")
};

// "bytes a-b/total" or "bytes */total".
ContentRange parseContentRange(const std::string& v) {
  ContentRange r;
  static const re2::RE2 whole(R"(bytes\s+(\d+)-\d+/(\d+|\*))"), none(R"(bytes\s+\*/(\d+))");
  std::string total;
  int64_t first = 0;
  if (re2::RE2::FullMatch(v, whole, &first, &total)) {
    r.first = first;
  } else if (!re2::RE2::FullMatch(v, none, &total)) {
    return r;
  }
  if (total != "*") {
    try {
      r.total = std::stoll(total);
    } catch (...) {
    }
  }
  return r;
}

// The answer's validator for a later If-Range: a strong entity tag, else
// the modification date; empty when it has neither.
std::string validatorOf(const base::http::Response& r) {
  std::string etag = r.header.Get("ETag");
  if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
  return r.header.Get("Last-Modified");
}

base::Error writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::fs::NewPathError("write", "", errno);
    }
    p += w;
    n -= size_t(w);
  }
  return base::Error();
}

base::http::Client downloadClient() {
  base::http::TransportOptions opts;
  opts.proxy = base::http::ProxyFromEnvironment();
  return base::http::Client(std::make_shared<base::http::Transport>(opts));
}

// The SHA-256 of a file's content, read in pieces.
base::Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fs::NewPathError("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  base::Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = base::fs::NewPathError("read", path, errno);
    if (n <= 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), size_t(n));
  }
  ::close(fd);
  if (err) return err;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < len; i++) {
    text += hex[out[i] >> 4];
    text += hex[out[i] & 15];
  }
  return text;
}

}  // namespace

base::Error downloadFile(const base::Context& ctx, const std::string& url, const std::string& path) {
  auto fail = [&](const base::Error& e) { return base::Wrapf(e, "failed to download {}", base::Quote(url)); };
  // The validator of the answer that began the partial file: a resume is
  // only asked for with it, so that a file that changed on the server in
  // between comes whole instead of being spliced onto the old part.
  const std::string validatorPath = path + ".validator";
  base::http::Client client = downloadClient();
  for (int attempt = 0;; ++attempt) {
    int64_t have = 0;
    if (auto st = base::fs::Stat(path)) have = st->st_size;
    std::string validator = base::fs::ReadFile(validatorPath).value_or("");
    bool resume = have > 0 && !validator.empty() && attempt == 0;

    auto req = base::http::NewRequest(ctx, "GET", url);
    if (!req) return base::Wrap(req.error(), "failed to create a new download request");
    if (resume) {
      (*req)->header.Set("Range", fmt::format("bytes={}-", have));
      (*req)->header.Set("If-Range", validator);
    }
    auto resp = client.Do(*req);
    if (!resp) return fail(resp.error());
    auto& r = **resp;
    struct closer {
      base::http::Response& r;
      ~closer() { r.body->Close().Ignore(); }
    } c{r};

    int64_t total = -1;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (resume && r.status == 206) {
      auto cr = parseContentRange(r.header.Get("Content-Range"));
      std::string now = validatorOf(r);
      if (cr.first != have || (!now.empty() && now != validator)) {
        // Not the rest of our part: start over with a plain request.
        logs::Logger().Warn("Download resume answered with another range, restarting", "url", url, "content_range",
                            r.header.Get("Content-Range"), "have", have);
        continue;
      }
      total = cr.total;
      flags |= O_APPEND;
    } else if (resume && r.status == 416) {
      // Nothing left to send: complete only if the file has the whole length.
      total = parseContentRange(r.header.Get("Content-Range")).total;
      std::string now = validatorOf(r);
      if (total == have && (now.empty() || now == validator)) return base::Error();
      logs::Logger().Warn("Download resume refused, restarting", "url", url, "have", have, "total", total);
      continue;
    } else if (r.status == 200) {
      total = r.content_length;
      have = 0;
      flags |= O_TRUNC;
      // A part without a validator cannot be resumed safely: it is dropped
      // by the next attempt.
      if (auto err = base::fs::WriteFileAtomic(validatorPath, validatorOf(r), 0644)) return fail(err);
    } else {
      return fail(base::Errorf("bad status: {} {}", r.status, r.status_text));
    }

    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return fail(base::fs::NewPathError("open", path, errno));
    std::string buf(1 << 20, '\0');
    int64_t written = have;
    base::Error err;
    for (;;) {
      auto n = r.body->Read(buf.data(), buf.size());
      if (!n) {
        if (!base::Is(n.error(), base::ErrEOF())) err = n.error();
        break;
      }
      if ((err = writeAll(fd, buf.data(), *n))) break;
      written += int64_t(*n);
    }
    if (::close(fd) != 0 && !err) err = base::fs::NewPathError("close", path, errno);
    if (err) return fail(err);
    // A short body (a connection that ended early) is not a complete image.
    if (total >= 0 && written != total)
      return fail(base::Errorf("incomplete download: {} of {} bytes", written, total));
    base::fs::Remove(validatorPath).Ignore();
    return base::Error();
  }
}

base::Result<std::string> publishedDigest(const base::Context& ctx, const std::string& url) {
  auto req = base::http::NewRequest(ctx, "GET", url + ".sha256");
  if (!req) return req.error();
  auto resp = downloadClient().Do(*req);
  if (!resp) return resp.error();
  auto& r = **resp;
  struct closer {
    base::http::Response& r;
    ~closer() { r.body->Close().Ignore(); }
  } c{r};
  if (r.status == 404) return std::string();
  if (r.status != 200) return base::Errorf("bad status: {} {}", r.status, r.status_text);
  std::string text;
  char buf[4096];
  while (text.size() < 64 * 1024) {
    auto n = r.body->Read(buf, sizeof buf);
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF())) return n.error();
      break;
    }
    text.append(buf, *n);
  }
  // "sha256sum" form: the digest, then optionally the file's name.
  static const re2::RE2 re(R"(\s*([0-9A-Fa-f]{64})(\s[^\n]*)?\s*)");
  std::string hex;
  if (!re2::RE2::FullMatch(text, re, &hex)) return base::New("not a SHA-256 digest");
  for (auto& ch : hex) ch = char(std::tolower(uint8_t(ch)));
  return hex;
}

base::Result<std::string> downloadVMImage(const base::Context& ctx, const std::string& dir, const std::string& url) {
  auto log = logs::Logger();
  if (url.size() > 6 && url.rfind("file://", 0) == 0) {
    std::string path = url.substr(7);
    log.Info("Using local image file", "path", path);
    return path;
  }
  std::string baseDisk = base::fs::JoinPath(dir, "basedisk");
  std::string hashPath = base::fs::JoinPath(dir, "hash");
  std::string stored;
  if (auto h = base::fs::ReadFile(hashPath)) {
    stored = *h;
  } else if (!base::fs::IsNotExist(h.error())) {
    log.Warn("Failed to read hash file", "error", h.error(), "path", hashPath);
  }
  std::string digest = base::SHA256Hex(url);
  if (::access(baseDisk.c_str(), R_OK) == 0 && stored == digest) return baseDisk;
  log.Info("Hash mismatch, downloading a new image", "old", stored, "new", digest);

  std::string download = fmt::format("{}.{}.download", baseDisk, digest);
  if (auto err = downloadFile(ctx, url, download)) return err;
  // The image's publisher may give its digest beside it: then the image is
  // used only when it matches, and a bad one is dropped so the next start
  // downloads it anew.
  auto published = publishedDigest(ctx, url);
  if (!published)
    return base::Wrapf(published.error(), "failed to download {}: reading its published digest", base::Quote(url));
  if (published->empty()) {
    log.Info("The image has no published digest", "url", url);
  } else {
    auto got = fileSHA256(download);
    if (!got) return base::Wrapf(got.error(), "failed to download {}", base::Quote(url));
    if (*got != *published) {
      base::fs::Remove(download).Ignore();
      return base::Errorf("failed to download {}: digest mismatch: the image has sha256 {}, its publisher gives {}",
                          base::Quote(url), *got, *published);
    }
  }
  if (::rename(download.c_str(), baseDisk.c_str()) != 0)
    return base::Wrapf(base::fs::NewPathError("rename", download, errno), "failed to rename {} to {}",
                       base::Quote(download), base::Quote(baseDisk));
  if (auto err = base::fs::WriteFileAtomic(hashPath, digest, 0644))
    log.Warn("Failed to write hash file", "error", err, "path", hashPath);
  return baseDisk;
}

base::Result<vz::Ptr<vz::StorageDeviceConfiguration>> setupBaseDisk(const std::string& path) {
  auto att = vz::NewDiskImageStorageDeviceAttachment(path, true);
  if (!att) return base::Wrap(att.error(), "failed to create a new disk image storage device attachment");
  auto dev = vz::NewVirtioBlockDeviceConfiguration(*att);
  if (!dev) return base::Wrap(dev.error(), "failed to create a new virtio block device configuration");
  return vz::Ptr<vz::StorageDeviceConfiguration>(*dev);
}

base::Error createDiffDiskFile(const std::string& path, uint64_t size) {
  logs::Logger().Info("Creating sparse file for data disk...", "path", path);
  // 0600: the guest's engine data is the user's alone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Wrapf(base::fs::NewPathError("open", path, errno), "create diff disk file at path {}", base::Quote(path));
  ::fchmod(fd, 0600);
  base::Error err;
  if (::ftruncate(fd, off_t(size)) != 0)
    err = base::Wrapf(base::fs::NewPathError("truncate", path, errno), "truncate sparse disk {}", base::Quote(path));
  ::close(fd);
  return err;
}

base::Error setupDiffDiskFile(const std::string& path) {
  auto st = base::fs::Stat(path);
  if (!st) {
    if (!base::fs::IsNotExist(st.error())) return base::Wrapf(st.error(), "stat data disk at path {}", base::Quote(path));
  } else if (uint64_t(st->st_size) == kDiffDiskSize) {
    logs::Logger().Info("Using existing data disk", "path", path);
    return base::Error();
  } else {
    logs::Logger().Info("Replacing data disk", "path", path, "old_max_bytes", int64_t(st->st_size), "new_max_bytes",
                        kDiffDiskSize);
    if (auto err = base::fs::Remove(path)) return base::Wrapf(err, "remove old disk file at path {}", base::Quote(path));
  }
  return createDiffDiskFile(path, kDiffDiskSize);
}

base::Result<SemVer> parseSemVer(const std::string& s) {
  static const re2::RE2 re(R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))");
  SemVer v;
  if (!re2::RE2::FullMatch(s, re, &v.major, &v.minor, &v.patch))
    return base::Errorf("invalid semantic version: {}", base::Quote(s));
  return v;
}

base::Result<SemVer> osVersion() {
  struct utsname u {};
  if (::uname(&u) != 0)
    return base::Wrap(base::fs::NewPathError("uname", "", errno), "failed to get uname for macOS version");
  // Linux releases carry a suffix ("6.1.0-18-amd64"): the version is the
  // leading major.minor.patch.
  std::string rel(u.release);
  static const re2::RE2 lead(R"(^(\d+\.\d+\.\d+))");
  std::string core;
  if (re2::RE2::PartialMatch(rel, lead, &core)) rel = core;
  auto v = parseSemVer(rel);
  if (!v) return base::Wrap(v.error(), "failed to parse macOS version");
  return v;
}

base::Result<vz::Ptr<vz::StorageDeviceConfiguration>> setupDiffDiskConfig(const SemVer& kernel,
                                                                         const std::string& path) {
  base::Result<vz::Ptr<vz::DiskImageStorageDeviceAttachment>> att =
      kernel < SemVer{21, 0, 0}
          ? vz::NewDiskImageStorageDeviceAttachment(path, false)
          : vz::NewDiskImageStorageDeviceAttachmentWithCacheAndSync(path, false, vz::DiskImageCachingMode::Automatic,
                                                                    vz::DiskImageSynchronizationMode::Fsync);
  if (!att) return base::Wrap(att.error(), "create storage device attachment");
  auto dev = vz::NewVirtioBlockDeviceConfiguration(*att);
  if (!dev) return dev.error();
  return vz::Ptr<vz::StorageDeviceConfiguration>(*dev);
}

base::Result<vz::Ptr<vz::StorageDeviceConfiguration>> setupDiffDisk(const std::string& dir) {
  std::string path = base::fs::JoinPath(dir, "diffdisk");
  if (auto err = setupDiffDiskFile(path)) {
    logs::Logger().Error("Failed to setup sparse file for diff disk", "error", err, "path", path);
    return err;
  }
  auto v = osVersion();
  SemVer ver;
  if (!v) logs::Logger().Warn("Failed to get OS version", "error", v.error());
  else ver = *v;
  return setupDiffDiskConfig(ver, path);
}

namespace {

// A hardware address in colon, hyphen or dot notation (6, 8 or 20 bytes),
// the whole text without trimming.
base::Result<std::vector<uint8_t>> parseMAC(const std::string& s) {
  static const re2::RE2 colon(R"(([0-9A-Fa-f]{2})([:-][0-9A-Fa-f]{2}){5}|([0-9A-Fa-f]{2})([:-][0-9A-Fa-f]{2}){7}|([0-9A-Fa-f]{2})([:-][0-9A-Fa-f]{2}){19})");
  static const re2::RE2 dot(R"([0-9A-Fa-f]{4}(\.[0-9A-Fa-f]{4}){2,9})");
  std::vector<uint8_t> out;
  auto hex = [](char c) { return uint8_t(std::isdigit(uint8_t(c)) ? c - '0' : (std::tolower(uint8_t(c)) - 'a' + 10)); };
  if (re2::RE2::FullMatch(s, colon)) {
    char sep = s[2];
    for (size_t i = 0; i < s.size(); i += 3) {
      if (i + 2 < s.size() && s[i + 2] != sep) return base::Errorf("address {}: invalid MAC address", s);
      out.push_back(uint8_t(hex(s[i]) << 4 | hex(s[i + 1])));
    }
  } else if (re2::RE2::FullMatch(s, dot) && (s.size() == 14 || s.size() == 19 || s.size() == 49)) {
    for (size_t i = 0; i < s.size(); i += 5) {
      out.push_back(uint8_t(hex(s[i]) << 4 | hex(s[i + 1])));
      out.push_back(uint8_t(hex(s[i + 2]) << 4 | hex(s[i + 3])));
    }
  } else {
    return base::Errorf("address {}: invalid MAC address", s);
  }
  return out;
}

}  // namespace

base::Result<vz::Ptr<vz::MACAddress>> getMacAddress(const std::string& dir) {
  auto log = logs::Logger();
  std::string path = base::fs::JoinPath(dir, "mac");
  auto content = base::fs::ReadFile(path);
  if (!content && !base::fs::IsNotExist(content.error()))
    log.Warn("Failed to read MAC address file", "error", content.error(), "path", path);
  if (content) {
    auto hw = parseMAC(*content);
    if (!hw) {
      log.Warn("Failed to parse MAC address", "error", hw.error(), "content", *content);
    } else if (auto mac = vz::NewMACAddress(*hw); !mac) {
      log.Warn("Failed to create MAC address", "error", mac.error(), "content", *content);
    } else {
      log.Debug("Using existing MAC address", "mac", (*mac)->String());
      return *mac;
    }
  }
  log.Info("Generating a new MAC address");
  auto mac = vz::NewRandomLocallyAdministeredMACAddress();
  if (!mac) return base::Wrap(mac.error(), "random MAC address creation failed");
  if (auto err = base::fs::WriteFileAtomic(path, (*mac)->String(), 0644))
    log.Warn("Failed to write MAC address file", "error", err, "path", path);
  log.Info("MAC address generated", "mac", (*mac)->String());
  return *mac;
}

}  // namespace agent::vm
