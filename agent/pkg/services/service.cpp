/*
 * Turns a TOML service file into a Service in stages: a bounded read, parsing, the schema version,
 * decoding, defaults and validation. ServiceFromFile does the reading and passes the text to
 * ServiceFromText, which runs the rest. The first stage that fails ends the work with an invalid
 * service that carries the path, a name taken from it and the wrapped reason, paired with false.
 * Decoding goes through Binder, which keeps its first error and ignores later requests, so callers
 * can bind several fields and check once.
 */
#include "agent/pkg/services/service.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <toml++/toml.h>

#include "agent/pkg/config/toml_keys.h"

#include "base/fs.h"

namespace agent::services {

namespace {

constexpr std::string_view kSchemaVersion = "0.1";

// Turns postgres.toml into postgres. The suffix is matched with its case, so a name ending in
// .TOML is kept whole.
std::string ProvisionalName(const std::string& path) {
  std::string name = base::fs::BaseName(path);
  constexpr std::string_view kExt = ".toml";
  if (name.size() >= kExt.size() && name.compare(name.size() - kExt.size(), kExt.size(), kExt) == 0)
    name.resize(name.size() - kExt.size());
  return name;
}

using ::agent::config::TomlTypeName;

// Binds tables of the document to fields; the first value of the wrong
// type (or a port out of range) makes the error.
class Binder {
 public:
  // The key itself first, then one equal to it without regard to case.
  static const toml::node* Find(const toml::table& t, std::string_view name) {
    return ::agent::config::FindKey(t, name);
  }

  void Text(const toml::table& t, std::string_view path, std::string_view name, std::string* out) {
    const toml::node* n = Find(t, name);
    // A missing key is no error and leaves *out at its default. After an earlier error nothing
    // more is written.
    if (!n || err_) return;
    if (n->is_string()) {
      *out = *n->value<std::string>();
      return;
    }
    Mismatch(*n, Key(path, name), "string");
  }

  void Port(const toml::table& t, std::string_view path, std::string_view name, uint16_t* out) {
    const toml::node* n = Find(t, name);
    if (!n || err_) return;
    if (!n->is_integer()) return Mismatch(*n, Key(path, name), "uint16");
    int64_t v = *n->value<int64_t>();
    // Checked on the 64-bit value, before the cast would wrap 65536 to 0. Zero passes here;
    // validate rejects it as a local port, and withDefaults replaces it as a container port.
    if (v < 0 || v > 65535) {
      err_ = base::Errorf("toml: line {} (last key {}): {} is out of range for uint16", n->source().begin.line,
                          base::Quote(Key(path, name)), v);
      return;
    }
    *out = static_cast<uint16_t>(v);
  }

  void Texts(const toml::table& t, std::string_view path, std::string_view name, std::vector<std::string>* out) {
    const toml::node* n = Find(t, name);
    if (!n || err_) return;
    const toml::array* a = n->as_array();
    if (!a) return Mismatch(*n, Key(path, name), "[]string");
    // Collected aside, so a wrong element leaves *out untouched. The error then names the array's
    // key but the element's own line.
    std::vector<std::string> items;
    for (const toml::node& e : *a) {
      if (!e.is_string()) return Mismatch(e, Key(path, name), "string");
      items.push_back(*e.value<std::string>());
    }
    *out = std::move(items);
  }

  // A table of text values.
  void TextMap(const toml::table& t, std::string_view path, std::string_view name,
               std::map<std::string, std::string>* out) {
    const toml::node* n = Find(t, name);
    if (!n || err_) return;
    const toml::table* sub = n->as_table();
    if (!sub) return Mismatch(*n, Key(path, name), "map[string]string");
    std::map<std::string, std::string> items;
    for (auto&& [k, v] : *sub) {
      // The key in the error includes the label, as in selector.labels.app.
      if (!v.is_string()) return Mismatch(v, Key(Key(path, name), k.str()), "string");
      items[std::string(k.str())] = *v.value<std::string>();
    }
    *out = std::move(items);
  }

  // Null stands for a missing key, a value of another type or an earlier error; error() tells the
  // first from the others.
  const toml::table* Table(const toml::table& t, std::string_view path, std::string_view name) {
    const toml::node* n = Find(t, name);
    if (!n || err_) return nullptr;
    if (const toml::table* sub = n->as_table()) return sub;
    Mismatch(*n, Key(path, name), "table");
    return nullptr;
  }

  const toml::array* Array(const toml::table& t, std::string_view path, std::string_view name) {
    const toml::node* n = Find(t, name);
    if (!n || err_) return nullptr;
    if (const toml::array* a = n->as_array()) return a;
    Mismatch(*n, Key(path, name), "array");
    return nullptr;
  }

  // Keeps an earlier error, so the message is about the first problem met in decoding order, which
  // need not be the first in the file.
  void Mismatch(const toml::node& n, const std::string& key, std::string_view dest) {
    if (err_) return;
    err_ = base::Errorf("toml: line {} (last key {}): incompatible types: TOML value has type {}; destination has type {}",
                        n.source().begin.line, base::Quote(key), TomlTypeName(n), dest);
  }

  const base::Error& error() const { return err_; }

 private:
  static std::string Key(std::string_view path, std::string_view name) {
    return path.empty() ? std::string(name) : std::string(path) + "." + std::string(name);
  }

  base::Error err_;
};

base::Result<toml::table> ParseDocument(std::string_view text, const std::string& source) {
#if TOML_EXCEPTIONS
  // toml++ reports a syntax error by exception or through its result, depending on how it is
  // built. Both branches give the same message form.
  try {
    return toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return base::Errorf("toml: line {}: {}", e.source().begin.line, e.description());
  }
#else
  toml::parse_result parsed = toml::parse(text, source);
  if (!parsed) return base::Errorf("toml: line {}: {}", parsed.error().source().begin.line, parsed.error().description());
  return std::move(parsed).table();
#endif
}

// On an error *out may be partly filled, so it is only usable when no error is returned.
base::Error DecodeService(const toml::table& root, Service* out) {
  Binder b;
  b.Text(root, "", "name", &out->Name);
  if (const toml::array* ports = b.Array(root, "", "ports")) {
    for (const toml::node& e : *ports) {
      const toml::table* entry = e.as_table();
      if (!entry) {
        // Recording the error also makes the selector lookup below return null, so the rest is
        // skipped.
        b.Mismatch(e, "ports", "PortBinding");
        break;
      }
      PortBinding pb;
      b.Port(*entry, "ports", "local-port", &pb.LocalPort);
      b.Port(*entry, "ports", "container-port", &pb.ContainerPort);
      // Stops before a half-read binding is added.
      if (b.error()) break;
      out->Ports.push_back(pb);
    }
  }
  if (const toml::table* sel = b.Table(root, "", "selector")) {
    b.Texts(*sel, "selector", "image-names", &out->Selector.ImageNames);
    b.TextMap(*sel, "selector", "labels", &out->Selector.Labels);
  }
  return b.error();
}

// Selector and ports stay empty. The name comes from the path even if the file sets one, since
// that value may not have been readable.
Service Invalid(const std::string& path, base::Error err) {
  Service s;
  s.Name = ProvisionalName(path);
  s.location = path;
  s.Err = std::move(err);
  return s;
}

}  // namespace

std::string Service::String() const {
  // Tested before the ports, because an invalid service has none and would otherwise be shown as
  // merely unconfigured.
  if (!IsValid()) return Name + " (invalid)";
  if (Ports.empty()) return Name + " (no ports configured)";
  std::string ports;
  for (const auto& p : Ports) {
    if (!ports.empty()) ports += ", ";
    ports += std::to_string(p.LocalPort);
  }
  return Name + " (" + ports + ")";
}

// Needs location to be set, as an empty name is derived from it. A binding of local 5432 and
// container 0 becomes 5432 and 5432, so an explicit container-port of 0 counts as missing.
Service Service::withDefaults() const {
  Service s = *this;
  if (s.Name.empty()) s.Name = ProvisionalName(s.location);
  for (auto& p : s.Ports)
    if (p.ContainerPort == 0) p.ContainerPort = p.LocalPort;
  return s;
}

// Either image names or labels are enough, and a service without ports passes.
base::Error Service::validate() const {
  if (Selector.ImageNames.empty() && Selector.Labels.empty())
    return base::Wrap(base::New("one of image-names or labels must be non-empty"), "invalid selector");
  std::set<uint16_t> seen;
  for (const auto& p : Ports) {
    // A binding without local-port was decoded as 0 and is rejected here too.
    if (p.LocalPort < 1024) return base::Errorf("cannot bind to system port {}", p.LocalPort);
    // insert reports false for a port already seen. Only local ports must differ; two of them may
    // lead to the same container port.
    if (!seen.insert(p.LocalPort).second) return base::Errorf("multiple bindings to local port {}", p.LocalPort);
  }
  return base::Error();
}

bool operator==(const Service& a, const Service& b) {
  if (a.Name != b.Name || a.location != b.location || !(a.Selector == b.Selector) || a.Ports != b.Ports) return false;
  // Comparing presence first means the messages below are read only when both errors exist.
  if (static_cast<bool>(a.Err) != static_cast<bool>(b.Err)) return false;
  return !a.Err || a.Err.Message() == b.Err.Message();
}

std::pair<Service, bool> ServiceFromText(const std::string& path, std::string_view text) {
  auto doc = ParseDocument(text, path);
  if (!doc) return {Invalid(path, base::Wrap(doc.error(), "unparseable version")), false};

  std::string version;
  // The version has its own Binder and is checked before the other fields, so a file of another
  // schema is reported as such and not by some type mismatch. A missing or empty version is
  // accepted.
  Binder vb;
  vb.Text(*doc, "", "version", &version);
  if (vb.error()) return {Invalid(path, base::Wrap(vb.error(), "unparseable version")), false};
  if (!version.empty() && version != kSchemaVersion)
    return {Invalid(path, base::Errorf("unknown schema version {}", base::Quote(version))), false};

  Service s;
  s.location = path;
  if (base::Error err = DecodeService(*doc, &s)) return {Invalid(path, base::Wrap(err, "unparseable service")), false};
  // Defaults come before validation, so the rules see the completed service.
  s = s.withDefaults();
  if (base::Error err = s.validate()) return {Invalid(path, base::Wrap(err, "invalid service")), false};
  return {std::move(s), true};
}

std::pair<Service, bool> ServiceFromFile(const std::string& path) {
  // Non-blocking, so that a FIFO (or a device) named *.toml cannot hold the
  // open; only regular files (a symlink to one included) are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {Invalid(path, base::Wrap(base::fs::NewPathError("open", path, errno), "open service config")), false};
  struct stat st {};
  // Works on the open descriptor, so the type and size belong to the file that will be read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return {Invalid(path, base::Wrap(base::fs::NewPathError("stat", path, e), "open service config")), false};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {Invalid(path, base::Wrap(base::Errorf("{} is not a regular file", path), "open service config")), false};
  }
  auto tooLarge = [&] {
    return Invalid(path, base::Wrap(base::Errorf("{} is larger than {} bytes", path, kMaxServiceFileSize),
                                    "read service config"));
  };
  // Refuses a large file before reading any of it. Exactly 1048576 bytes are still allowed.
  if (st.st_size > static_cast<off_t>(kMaxServiceFileSize)) {
    ::close(fd);
    return {tooLarge(), false};
  }
  std::string text;
  // The text can pass the limit by at most one buffer before the loop gives up.
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      // A file that grows while it is read is bounded too.
      if (text.size() > kMaxServiceFileSize) {
        ::close(fd);
        return {tooLarge(), false};
      }
      continue;
    }
    if (n == 0) break;
    // A signal during the read loses nothing, so the same read is tried again.
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return {Invalid(path, base::Wrap(base::fs::NewPathError("read", path, e), "read service config")), false};
  }
  ::close(fd);
  return ServiceFromText(path, text);
}

}  // namespace agent::services
