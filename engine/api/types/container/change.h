// The kind of a file-system change in a container's diff, and the change
// record itself.
//
//   for (auto& c : changes) print(c.Kind.String(), c.Path);   // "A /tmp/x"
#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"
#include "base/json/record.h"

namespace base::json {
class Input;
class Output;
}  // namespace base::json

namespace engine::api::types::container {

// 0 = changed, 1 = added, 2 = deleted; other values are kept as they come.
struct ChangeType {
  uint8_t value = 0;

  // "C", "A" or "D"; the empty text for an unknown kind.
  std::string String() const;

  friend bool operator==(const ChangeType&, const ChangeType&) = default;
};

// Written and read as its number.
void JsonEncode(base::json::Output& out, const ChangeType& c);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, ChangeType* c);
bool JsonIsEmpty(const ChangeType& c);
std::string JsonTypeName(base::json::Tag<ChangeType>);

inline constexpr ChangeType kChangeModify{0};
inline constexpr ChangeType kChangeAdd{1};
inline constexpr ChangeType kChangeDelete{2};

// One entry of a container's diff. JSON keys "Kind" (a number) and "Path".
struct FilesystemChange {
  ChangeType Kind;
  std::string Path;

  friend bool operator==(const FilesystemChange&, const FilesystemChange&) = default;
};
QV_JSON_RECORD(FilesystemChange, QV_FIELD(Kind, "Kind"), QV_FIELD(Path, "Path"));

}  // namespace engine::api::types::container
