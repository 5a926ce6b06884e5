#include "agent/pkg/config/properties.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/state/files.h"
#include "base/duration.h"
#include "base/fs.h"
#include "base/strings.h"

namespace agent::config {

const base::Error& ErrFailedToSave() {
  static const base::Error& e = *new base::Error(base::Sentinel("failed to save the config"));
  return e;
}

namespace {

constexpr size_t kMaxExpansionDepth = 64;
constexpr size_t kMaxExpandedLength = 1 << 20;
constexpr size_t kMaxExpandedTotal = 16 << 20;

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\f'; }
bool IsEOL(char c) { return c == '\n' || c == '\r'; }

// Reads the properties text line by line, as the common format's reader.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  base::Result<Properties> Run() {
    Properties props;
    std::vector<std::string> comments;
    for (;;) {
      // Before a key: blank runs and empty lines are skipped.
      while (pos_ < s_.size() && (IsWhitespace(s_[pos_]) || IsEOL(s_[pos_]))) Advance();
      if (pos_ >= s_.size()) break;
      if (s_[pos_] == '#' || s_[pos_] == '!') {
        ++pos_;
        while (pos_ < s_.size() && IsWhitespace(s_[pos_])) ++pos_;
        size_t start = pos_;
        while (pos_ < s_.size() && !IsEOL(s_[pos_])) ++pos_;
        // A comment is taken when its line ends; one at the very end is dropped.
        if (pos_ < s_.size()) comments.emplace_back(s_.substr(start, pos_ - start));
        continue;
      }
      std::string key;
      if (auto err = Key(&key)) return err;
      if (key.empty()) return Fail("a value without a key");
      // Between key and value: blanks, one "=" or ":", blanks.
      while (pos_ < s_.size() && IsWhitespace(s_[pos_])) ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '=' || s_[pos_] == ':')) ++pos_;
      while (pos_ < s_.size() && IsWhitespace(s_[pos_])) ++pos_;
      std::string value;
      if (auto err = Value(&value)) return err;
      props.Set(key, value);
      // A repeated key keeps its earlier comments unless it brings new ones.
      if (!comments.empty()) props.SetComments(key, std::move(comments));
      comments.clear();
    }
    return props;
  }

 private:
  void Advance() {
    if (s_[pos_] == '\n') ++line_;
    ++pos_;
  }

  base::Error Fail(std::string_view what) const { return base::Errorf("properties: line {}: {}", line_, what); }

  base::Error Key(std::string* key) {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\\') {
        ++pos_;
        if (auto err = Escape(key)) return err;
        continue;
      }
      if (IsWhitespace(c) || IsEOL(c) || c == ':' || c == '=') break;
      key->push_back(c);
      ++pos_;
    }
    return base::Error();
  }

  base::Error Value(std::string* value) {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\\') {
        ++pos_;
        if (pos_ < s_.size() && IsEOL(s_[pos_])) {
          // A continued line: the next one's leading blanks are dropped.
          if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ++pos_;
          Advance();
          while (pos_ < s_.size() && IsWhitespace(s_[pos_])) ++pos_;
          continue;
        }
        if (auto err = Escape(value)) return err;
        continue;
      }
      if (IsEOL(c)) break;
      value->push_back(c);
      ++pos_;
    }
    return base::Error();
  }

  // The character after a backslash.
  base::Error Escape(std::string* out) {
    if (pos_ >= s_.size()) return Fail("premature EOF");
    char c = s_[pos_++];
    switch (c) {
      case 't': out->push_back('\t'); return base::Error();
      case 'n': out->push_back('\n'); return base::Error();
      case 'r': out->push_back('\r'); return base::Error();
      case 'f': out->push_back('\f'); return base::Error();
      case 'u': {
        uint32_t cp = 0;
        if (!Hex4(&cp)) return Fail("invalid unicode literal");
        if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
          size_t save = pos_;
          pos_ += 2;
          uint32_t low = 0;
          if (Hex4(&low) && low >= 0xDC00 && low < 0xE000) {
            base::AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
            return base::Error();
          }
          pos_ = save;
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        base::AppendUTF8(out, cp);
        return base::Error();
      }
      default:
        // Any other escaped character stands for itself.
        out->push_back(c);
        return base::Error();
    }
  }

  bool Hex4(uint32_t* cp) {
    if (pos_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_ + i];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    pos_ += 4;
    *cp = v;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

// Expands ${name} references. Each key is expanded once and remembered, so
// a file whose keys each repeat the one before costs one pass per key, and
// the text may grow only to kMaxExpandedLength: a few hundred bytes of such
// keys would otherwise double their way past any memory.
class Expander {
 public:
  explicit Expander(const std::map<std::string, std::string>& values) : values_(values) {}

  // The value of key, expanded.
  base::Result<std::string> Key(const std::string& key) {
    chain_.assign(1, key);
    auto it = values_.find(key);
    return Text(it == values_.end() ? std::string() : it->second);
  }

 private:
  base::Result<std::string> Text(std::string s) {
    if (chain_.size() > kMaxExpansionDepth) return base::New("expansion too deep");
    size_t from = 0;
    for (;;) {
      size_t start = s.find("${", from);
      if (start == std::string::npos) return s;
      size_t key_start = start + 2;
      size_t end = s.find('}', key_start);
      if (end == std::string::npos) return base::New("malformed expression");
      std::string key = s.substr(key_start, end - key_start);
      auto val = Reference(key);
      if (!val) return val.error();
      if (s.size() - (end + 1 - start) + val->size() > kMaxExpandedLength) {
        return base::Errorf("expansion of {} is longer than {} bytes", base::Quote(chain_.front()),
                            kMaxExpandedLength);
      }
      s = s.substr(0, start) + *val + s.substr(end + 1);
      // What was put in is expanded already: a reference in it was formed by
      // the expansion ("a=$${b}", "b={a}" give a "${a}") and stays text.
      // Scanning it again would loop for ever on such a value.
      from = start + val->size();
    }
  }

  base::Result<std::string> Reference(const std::string& key) {
    if (auto done = memo_.find(key); done != memo_.end()) return done->second;
    if (std::find(chain_.begin(), chain_.end(), key) != chain_.end()) {
      // Keys only: a value may be a token.
      std::string msg = "circular reference in:";
      for (const auto& k : chain_) msg += " " + k + " ->";
      return base::New(msg + " " + key);
    }
    std::string val;
    if (auto it = values_.find(key); it != values_.end()) {
      val = it->second;
    } else if (const char* env = std::getenv(key.c_str())) {
      val = env;
    }
    chain_.push_back(key);
    auto expanded = Text(std::move(val));
    chain_.pop_back();
    if (!expanded) return expanded;
    // Many keys of a megabyte each would add up the same way.
    memo_bytes_ += expanded->size();
    if (memo_bytes_ > kMaxExpandedTotal) {
      return base::Errorf("expanded values are longer than {} bytes in all", kMaxExpandedTotal);
    }
    memo_.emplace(key, *expanded);
    return expanded;
  }

  const std::map<std::string, std::string>& values_;
  std::vector<std::string> chain_;  // the keys being expanded, outermost first
  std::map<std::string, std::string> memo_;
  size_t memo_bytes_ = 0;
};

void Escape(std::string* out, std::string_view s, bool is_key) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\\': *out += "\\\\"; break;
      case '\t': *out += "\\t"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\f': *out += "\\f"; break;
      default:
        // Characters that would read back differently: a key's separators
        // and a leading comment mark, a value's leading blank.
        if ((is_key && (c == ' ' || c == ':' || c == '=')) || (is_key && i == 0 && (c == '#' || c == '!')) ||
            (!is_key && i == 0 && c == ' ')) {
          out->push_back('\\');
        }
        out->push_back(c);
    }
  }
}

std::string Line(std::string_view key, std::string_view value) {
  std::string out;
  Escape(&out, key, true);
  out += " = ";
  Escape(&out, value, false);
  out += '\n';
  return out;
}

}  // namespace

base::Result<Properties> Properties::Parse(std::string_view text) { return Lexer(text).Run(); }

std::optional<std::string> Properties::GetRaw(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Properties::Get(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  auto v = Expander(values_).Key(it->first);
  if (!v) return it->second;
  return *v;
}

std::vector<std::string> Properties::Comments(std::string_view key) const {
  auto it = comments_.find(std::string(key));
  if (it == comments_.end()) return {};
  return it->second;
}

void Properties::Set(const std::string& key, const std::string& value) {
  if (values_.count(key) == 0) order_.push_back(key);
  values_[key] = value;
}

void Properties::SetComments(const std::string& key, std::vector<std::string> comments) {
  if (comments.empty()) {
    comments_.erase(key);
    return;
  }
  comments_[key] = std::move(comments);
}

void Properties::Remove(const std::string& key) {
  if (values_.erase(key) == 0) return;
  comments_.erase(key);
  order_.erase(std::find(order_.begin(), order_.end(), key));
}

void Properties::Merge(const Properties& other) {
  for (const auto& key : other.order_) {
    Set(key, other.values_.at(key));
    SetComments(key, other.Comments(key));
  }
}

base::Error Properties::Check() const {
  // One expander for all keys: each is expanded once.
  Expander expander(values_);
  for (const auto& key : order_) {
    auto v = expander.Key(key);
    if (!v) return v.error();
  }
  return base::Error();
}

std::string Properties::Encode() const {
  std::string out;
  for (const auto& key : order_) out += Line(key, values_.at(key));
  return out;
}

base::Result<Properties> readProperties(const std::vector<std::string>& paths) {
  Properties all;
  for (const auto& path : paths) {
    auto text = state::ReadFile(path);
    if (!text) {
      if (state::IsNotExist(text.error())) continue;
      return text.error();
    }
    auto p = Properties::Parse(*text);
    if (!p) return base::Wrap(p.error(), path);
    all.Merge(*p);
  }
  if (auto err = all.Check()) return err;
  return all;
}

Properties loadProperties(const std::vector<std::string>& paths) {
  auto p = readProperties(paths);
  if (!p) {
    logs::Logger().Info("Error while loading properties file", "error", p.error());
    return Properties();
  }
  return std::move(*p);
}

namespace {

// Where a write of path lands: the file a symbolic link names (a user's
// dotfiles kept elsewhere stay linked), else path itself.
std::string WriteTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out = real;
  std::free(real);
  return out;
}

}  // namespace

base::Error writeTo(const std::string& path, const Properties& props) {
  if (auto err = state::MkdirAll(state::DirName(path), 0700)) {
    return base::WrapWithText(ErrFailedToSave(),
                              fmt::format("{}: failed to create parent directory for config [{}]: {}",
                                          ErrFailedToSave().Message(), path, err.Message()));
  }
  std::string text;
  for (const auto& key : props.Keys()) text += Line(key, *props.GetRaw(key));
  const std::string target = WriteTarget(path);
  // The user's own choice of mode stays; a new file is private, as it may
  // hold cloud settings.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    // Replacing needs only the folder: a file the user made read-only stays
    // as it is, as it would for a write in place.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      auto err = state::MakePathError("open", target, errno);
      return base::WrapWithText(ErrFailedToSave(), fmt::format("{}: failed to open properties file for write: {}",
                                                               ErrFailedToSave().Message(), err.Message()));
    }
  }
  // The file says where the cloud's token goes: another user must not be
  // able to change it. The write drops their permission; told once, as the
  // next save finds it gone.
  if (mode & base::fs::kWritableByOthers)
    logs::Logger().Warn("The properties file could be written by other users: saved without their write permission",
                        "path", target, "mode", fmt::format("{:04o}", mode),
                        "new_mode", fmt::format("{:04o}", mode & ~base::fs::kWritableByOthers));
  // Written beside the file and renamed over it: a crash leaves the old
  // file or the new one, never a part.
  if (auto err = base::fs::WriteFileAtomic(target, text, mode)) {
    return base::WrapWithText(ErrFailedToSave(), fmt::format("{}: failed to write properties file: {}",
                                                             ErrFailedToSave().Message(), err.Message()));
  }
  return base::Error();
}

bool PropertyBool(std::string_view v) {
  const std::string lower = base::ToLower(v);
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

std::optional<uint64_t> PropertyCount(std::string_view v) {
  uint64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

std::optional<base::Duration> PropertyDuration(std::string_view v) {
  auto d = base::ParseDuration(v);
  if (!d) return std::nullopt;
  return *d;
}

}  // namespace agent::config
