/*
 * Reads resolver configuration text into a ResolvConf and decides which of two files describes the
 * host. Parse joins the reader's chunks into lines, and processLine splits each with Fields and
 * stores it by its first word. Load runs Parse over an open file, DetectPath judges the loaded
 * name servers, and Path keeps that answer for the process. Read failures and overlong lines come
 * back as errSystem, a failed open as a plain error.
 */
#include "engine/resolvconf/parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/fs.h"
#include "base/liblog.h"
#include "engine/errdefs/errdefs.h"

namespace engine::resolvconf {
namespace {

using base::fs::ErrnoText;

// The length of the white-space character at s[i] (Unicode's spaces, in
// UTF-8), or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Each multi-byte space starts at 0xc2 or above. Continuation bytes are below that, so Fields
  // can step byte by byte without finding a space inside another character.
  if (c < 0xc2 || i + 1 >= s.size()) return 0;
  unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  if (c == 0xc2 && (c1 == 0x85 || c1 == 0xa0)) return 2;  // U+0085, U+00A0
  if (i + 2 >= s.size()) return 0;
  unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
  if (c == 0xe2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  std::string cur;
  while (i < line.size()) {
    size_t sp = SpaceAt(line, i);
    if (sp) {
      // Pushing only a non-empty word means that runs of spaces and spaces at either end give no
      // empty fields.
      if (!cur.empty()) fields.push_back(std::move(cur));
      cur.clear();
      i += sp;
    } else {
      cur += line[i++];
    }
  }
  if (!cur.empty()) fields.push_back(std::move(cur));
  return fields;
}

// Owns the descriptor and closes it on destruction, so a copy would close it twice.
class FileReader : public base::ReadCloser, public Named {
 public:
  FileReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~FileReader() override { (void)Close(); }
  base::Result<size_t> Read(char* p, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, p, n);
      if (r > 0) return static_cast<size_t>(r);
      // The end of the file is reported as an error value, which Parse takes as its normal way out
      // of the loop.
      if (r == 0) return base::ErrEOF();
      if (errno != EINTR) return base::Errorf("read {}: {}", name_, ErrnoText(errno));
    }
  }
  base::Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close, such as the destructor's after an explicit one, do nothing.
    fd_ = -1;
    return base::Error();
  }
  std::string Name() const override { return name_; }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

bool errSystem::HasKind(const base::Kind& k) const { return &k == &engine::errdefs::kInternal; }

std::pair<std::string, bool> ResolvConf::Option(std::string_view name) const {
  // Searches from the end so that the last setting wins: after "ndots:1" and "ndots:5" the value
  // is "5".
  for (auto it = options_.rbegin(); it != options_.rend(); ++it) {
    std::string_view opt = *it;
    size_t colon = opt.find(':');
    std::string_view key = opt.substr(0, colon);
    if (key == name) return {colon == std::string_view::npos ? "" : std::string(opt.substr(colon + 1)), true};
  }
  return {"", false};
}

void ResolvConf::processLine(const std::string& line) {
  std::vector<std::string> fields = Fields(line);
  // Comments are recognised only at the start of a line.
  if (fields.empty() || fields[0][0] == '#' || fields[0][0] == ';') return;
  const std::string& directive = fields[0];
  if (directive == "nameserver") {
    if (fields.size() < 2) return;
    if (auto addr = ParseAddr(fields[1])) {
      nameServers_.push_back(*addr);
    } else {
      md_.InvalidNSs.push_back(fields[1]);
    }
  } else if (directive == "domain" || directive == "search") {
    // "domain" is the old name of "search"; the last such line wins.
    if (fields.size() < 2) return;
    search_.assign(fields.begin() + 1, fields.end());
  } else if (directive == "options") {
    if (fields.size() < 2) return;
    options_.insert(options_.end(), fields.begin() + 1, fields.end());
  } else {
    other_.push_back(line);
  }
}

base::Result<ResolvConf> Parse(base::Reader& reader, std::string_view path) {
  ResolvConf rc;
  rc.md_.SourcePath = std::string(path);
  if (path.empty()) {
    if (const auto* named = dynamic_cast<const Named*>(&reader)) rc.md_.SourcePath = named->Name();
  }
  std::string pending;
  char buf[8192];
  auto emit = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    rc.processLine(line);
  };
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF())) break;
      return base::Make<errSystem>(n.error());
    }
    size_t start = 0;
    std::string_view chunk(buf, *n);
    for (size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      pending.append(chunk.substr(start, nl - start));
      // Leaves the overlong text in pending, so that the check after the loop returns the error.
      // The length is taken before a '\r' is removed; exactly 65536 bytes still pass.
      if (pending.size() > kMaxLineLength) break;
      emit(std::move(pending));
      pending.clear();
    }
    if (start < chunk.size() && pending.size() <= kMaxLineLength) pending.append(chunk.substr(start));
    if (pending.size() > kMaxLineLength)
      return base::Make<errSystem>(base::Errorf("line longer than {} bytes", kMaxLineLength));
  }
  // The last line may lack its '\n'.
  if (!pending.empty()) emit(std::move(pending));
  if (rc.Option("ndots").second) rc.md_.NDotsFrom = "host";
  return rc;
}

base::Result<ResolvConf> Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, ErrnoText(errno));
  FileReader r(fd, path);
  return Parse(r, path);
}

namespace detail {

std::string DetectPath(const std::string& default_path, const std::string& alternate_path) {
  auto rc = Load(default_path);
  if (!rc) return default_path;
  const auto& ns = rc->NameServers();
  // Only valid addresses are counted, so an invalid name server beside the stub does not keep the
  // default path.
  if (ns.size() == 1 && ns[0] == *ParseAddr("127.0.0.53")) {
    base::LibraryLog(base::LogLevel::Info,
        "detected 127.0.0.53 nameserver, assuming systemd-resolved, so using resolv.conf: " + alternate_path);
    return alternate_path;
  }
  return default_path;
}

}  // namespace detail

std::string Path() {
  static std::once_flag once;
  static std::string path;
  // Concurrent first callers wait here until path is written, so the read below needs no lock.
  std::call_once(once, [] { path = detail::DetectPath(defaultPath, alternatePath); });
  return path;
}

}  // namespace engine::resolvconf
