// The namespace and network modes of a host configuration, the isolation
// technology and the restart policy: texts with the questions callers ask of
// them.
//
//   container::NetworkMode m("container:web");
//   if (m.IsContainer()) join(m.ConnectedContainer());   // "web"
//   if (!container::PidMode(text).Valid()) return bad;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/json/record.h"

namespace base::json {
class Input;
class Output;
}  // namespace base::json

namespace engine::api::types::container {

// The common shape of the mode types: a text that converts from and to a
// string and compares by its text. JSON carries the plain text.
class ModeText {
 public:
  ModeText() = default;
  ModeText(std::string text) : text_(std::move(text)) {}
  ModeText(const char* text) : text_(text) {}

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const ModeText&, const ModeText&) = default;

 protected:
  std::string text_;
};

// "default", "bridge", "host", "none", "container:<id or name>", or the name
// of a user-defined network.
class NetworkMode : public ModeText {
 public:
  using ModeText::ModeText;
  bool IsDefault() const;
  bool IsBridge() const;
  bool IsHost() const;
  bool IsNone() const;
  bool IsContainer() const;
  // The container after "container:" (empty when not a container reference).
  std::string ConnectedContainer() const;
  // Neither "host" nor a container reference.
  bool IsPrivate() const;
  // Not one of the four built-in names nor a container reference; the empty
  // text counts as user-defined.
  bool IsUserDefined() const;
  // The text when user-defined, else empty.
  std::string UserDefined() const;
  // The built-in name, "container" for a container reference, else the text.
  std::string NetworkName() const;
};

// IPC namespace: empty, "none", "private", "host", "shareable" or
// "container:<id>".
class IpcMode : public ModeText {
 public:
  using ModeText::ModeText;
  bool IsEmpty() const;
  bool IsNone() const;
  bool IsPrivate() const;
  bool IsHost() const;
  bool IsShareable() const;
  bool IsContainer() const;
  std::string Container() const;
  // One of the known values; a container reference may name no container.
  bool Valid() const;
};

// PID namespace: empty, "host" or "container:<id>".
class PidMode : public ModeText {
 public:
  using ModeText::ModeText;
  bool IsPrivate() const;
  bool IsHost() const;
  bool IsContainer() const;
  std::string Container() const;
  // Empty, "host", or a container reference that names a container.
  bool Valid() const;
};

// UTS namespace: empty or "host".
class UTSMode : public ModeText {
 public:
  using ModeText::ModeText;
  bool IsPrivate() const;
  bool IsHost() const;
  bool Valid() const;
};

// User namespace: empty or "host".
class UsernsMode : public ModeText {
 public:
  using ModeText::ModeText;
  bool IsPrivate() const;
  bool IsHost() const;
  bool Valid() const;
};

// Cgroup namespace: empty, "private" or "host".
class CgroupnsMode : public ModeText {
 public:
  using ModeText::ModeText;
  bool IsEmpty() const;
  bool IsPrivate() const;
  bool IsHost() const;
  bool Valid() const;
};

// The cgroup to use: empty or "container:<id>".
class CgroupSpec : public ModeText {
 public:
  using ModeText::ModeText;
  bool IsContainer() const;
  std::string Container() const;
  bool Valid() const;
};

// Isolation technology: empty, "default", "process" or "hyperv", compared
// without regard to case.
class Isolation : public ModeText {
 public:
  using ModeText::ModeText;
  bool IsDefault() const;
  bool IsProcess() const;
  bool IsHyperV() const;
  // On Linux only the default isolation is valid.
  bool IsValid() const;
};

// The name of a restart policy.
class RestartPolicyMode : public ModeText {
 public:
  using ModeText::ModeText;
};

inline const RestartPolicyMode kRestartPolicyDisabled{"no"};
inline const RestartPolicyMode kRestartPolicyAlways{"always"};
inline const RestartPolicyMode kRestartPolicyOnFailure{"on-failure"};
inline const RestartPolicyMode kRestartPolicyUnlessStopped{"unless-stopped"};

// What the engine does when a container ends.
struct RestartPolicy {
  RestartPolicyMode Name;
  int64_t MaximumRetryCount = 0;

  // Name "no" or empty.
  bool IsNone() const;
  bool IsAlways() const;
  bool IsOnFailure() const;
  bool IsUnlessStopped() const;
  // Equal names and equal retry counts.
  bool IsSame(const RestartPolicy& other) const;

  friend bool operator==(const RestartPolicy&, const RestartPolicy&) = default;
};
QV_JSON_RECORD(RestartPolicy, QV_FIELD(Name), QV_FIELD(MaximumRetryCount));

// Every mode type is written and read as its plain text.
void JsonEncode(base::json::Output& out, const ModeText& m);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, ModeText* m);
bool JsonIsEmpty(const ModeText& m);

namespace detail {
// True when text holds a colon and the part before the first one is exactly
// "container"; *container then receives the rest (possibly empty).
bool ContainerRef(std::string_view text, std::string* container = nullptr);
}  // namespace detail

}  // namespace engine::api::types::container
