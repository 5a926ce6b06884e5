// Properties files: the user properties file ".quorvane.properties" shared
// with the client libraries, and "cloud.properties" of the configuration
// folder. A Properties set keeps keys in the order they first appeared, with
// the comment lines before each; values may refer to other keys or to
// environment variables as ${name}, expanded when read with Get.
//
//   config::Properties p = config::loadProperties({user_file, cloud_file});
//   if (auto v = p.Get("cloud.endpoint")) use(*v);
//   p.Set("qx.host", addr);
//   if (auto err = config::writeTo(user_file, p)) ...   // wraps ErrFailedToSave()
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/result.h"

namespace agent::config {

// "failed to save the config": every failure of a properties writer wraps it.
const base::Error& ErrFailedToSave();

// A plain value: several tasks may read one Properties at once, but a task
// that changes it must have it to itself.
class Properties {
 public:
  // Reads the common properties format (UTF-8): key and value separated by
  // "=", ":" or white space; "#" and "!" comment lines; a backslash at the
  // end of a line continues the value; \t \n \r \f \uXXXX escapes. A repeated
  // key keeps its first place and its last value. Fails with "properties:
  // line N: ..." for bad escapes and lines without a key.
  [[nodiscard]] static base::Result<Properties> Parse(std::string_view text);

  bool Has(std::string_view key) const { return values_.count(std::string(key)) > 0; }
  // The value with its ${...} references expanded (the raw value when an
  // expansion fails), or none for an absent key.
  std::optional<std::string> Get(std::string_view key) const;
  // The value as stored.
  std::optional<std::string> GetRaw(std::string_view key) const;
  // Keys in their order.
  const std::vector<std::string>& Keys() const { return order_; }
  // The comment lines that stood before key.
  std::vector<std::string> Comments(std::string_view key) const;
  size_t Len() const { return order_.size(); }

  // Replaces the value of an existing key in its place, or appends a new one.
  void Set(const std::string& key, const std::string& value);
  // Removes the key with its value and comments.
  void Remove(const std::string& key);
  // Sets the comment lines of key (none: removes them).
  void SetComments(const std::string& key, std::vector<std::string> comments);
  // Adds every key of other, its values and comments replacing ours.
  void Merge(const Properties& other);

  // Every value expands: no reference without its "}", none that comes back
  // to itself, none nested more than 64 deep, no value longer than 1 MiB
  // once expanded. A circle is named by its keys, never their values.
  [[nodiscard]] base::Error Check() const;

  // The file text of the set: "key = value" lines in order, escaped, without
  // comments.
  std::string Encode() const;

  friend bool operator==(const Properties&, const Properties&) = default;

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::vector<std::string>> comments_;
};

// The files read in order and merged, a later file's value winning. A
// missing file counts as empty; any other failure is the error.
[[nodiscard]] base::Result<Properties> readProperties(const std::vector<std::string>& paths);
// As readProperties, but a failure is logged at info ("Error while loading
// properties file") and gives an empty set.
Properties loadProperties(const std::vector<std::string>& paths);

// Writes the set as the whole of path, atomically (a crash leaves the old
// file or the new one): the folder is created with mode 0700 when missing,
// an existing file keeps its mode but for the write permission of other
// users, which is dropped and logged, and a new one gets 0600; a file this
// process may not write is left alone and fails the write; a symbolic link
// stays and the file it names is replaced. Failures wrap ErrFailedToSave().
[[nodiscard]] base::Error writeTo(const std::string& path, const Properties& props);

// Property value forms: a boolean is true for 1, true, yes or on in any
// case; a count is a decimal unsigned integer; a duration as "1h30m".
bool PropertyBool(std::string_view v);
std::optional<uint64_t> PropertyCount(std::string_view v);
std::optional<base::Duration> PropertyDuration(std::string_view v);

}  // namespace agent::config
