// The parser of resolver configuration files (the resolv.conf format):
// name servers, search domains, options and every other line as written.
//
//   auto rc = Load(Path());                         // Result<ResolvConf>
//   auto [ndots, found] = rc->Option("ndots");
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "base/result.h"
#include "engine/resolvconf/addr.h"

namespace engine::resolvconf {

inline constexpr const char* defaultPath = "/etc/resolv.conf";
inline constexpr const char* alternatePath = "/run/systemd/resolve/resolv.conf";
// Lines longer than this make reading fail.
inline constexpr size_t kMaxLineLength = 64 * 1024;

// A reader that knows the name of what it reads (an open file).
class Named {
 public:
  virtual ~Named() = default;
  virtual std::string Name() const = 0;
};

// The failure of reading a configuration: the cause's text, of the
// internal (system) error kind.
class errSystem : public base::ErrorNode {
 public:
  explicit errSystem(base::Error err) : err(std::move(err)) {}
  std::string Text() const override { return err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err}; }
  bool HasKind(const base::Kind& k) const override;

  base::Error err;
};

// What was noted while parsing.
struct Metadata {
  // The path given to the parser, else the reader's name.
  std::string SourcePath;
  // Name-server texts that are no IP address.
  std::vector<std::string> InvalidNSs;
  // "host" when the file's options set ndots.
  std::string NDotsFrom;
};

class ResolvConf {
 public:
  // In file order.
  const std::vector<Addr>& NameServers() const { return nameServers_; }
  // Those of the last "search" or "domain" line.
  const std::vector<std::string>& Search() const { return search_; }
  // Every option as written, in file order.
  const std::vector<std::string>& Options() const { return options_; }
  // Lines that are no comment and no known directive, exactly as read.
  const std::vector<std::string>& OtherDirectives() const { return other_; }
  const Metadata& Md() const { return md_; }

  // The value of the last option named name ("ndots:2" gives "2"; an option
  // without ":" has an empty value), and whether there is one.
  std::pair<std::string, bool> Option(std::string_view name) const;

 private:
  friend base::Result<ResolvConf> Parse(base::Reader& reader, std::string_view path);
  void processLine(const std::string& line);

  std::vector<Addr> nameServers_;
  std::vector<std::string> search_;
  std::vector<std::string> options_;
  std::vector<std::string> other_;
  Metadata md_;
};

// Reads the configuration from reader, line by line. Fails with an
// errSystem when reading fails or a line is longer than 64 KiB.
[[nodiscard]] base::Result<ResolvConf> Parse(base::Reader& reader, std::string_view path);
// Parses the file at path. Fails with "open <path>: <reason>" or as Parse.
[[nodiscard]] base::Result<ResolvConf> Load(const std::string& path);

// The host's resolver configuration: /etc/resolv.conf, or systemd-resolved's
// own file when that one names only the stub resolver 127.0.0.53. Decided
// on the first call for the life of the process; safe from any task.
std::string Path();

namespace detail {
// The decision Path makes, made now from the files given.
std::string DetectPath(const std::string& default_path, const std::string& alternate_path);
}  // namespace detail

}  // namespace engine::resolvconf
