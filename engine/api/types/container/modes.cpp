/*
 * Interprets mode settings that are held as text, comparing that text afresh on each call, so no
 * parsed state can go stale. References of the form "container:name" go through
 * detail::ContainerRef, which the network, IPC, PID and cgroup types share. Unknown text is not
 * rejected on its own: it just fails the queries, and callers ask Valid where a type has it.
 * Matching is case-sensitive except for Isolation.
 */
#include "engine/api/types/container/modes.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace engine::api::types::container {

namespace detail {

// Splits at the first colon, so "container:a:b" refers to "a:b". "container:" is a reference with
// an empty name, and "container" alone is none. The output may be null and is left untouched when
// the result is false.
bool ContainerRef(std::string_view text, std::string* container) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(0, colon) != "container") return false;
  if (container) *container = std::string(text.substr(colon + 1));
  return true;
}

}  // namespace detail

namespace {

// Gives empty text both for a non-reference and for "container:", so use IsContainer to tell them
// apart.
std::string RefContainer(std::string_view text) {
  std::string c;
  detail::ContainerRef(text, &c);
  return c;
}

}  // namespace

bool NetworkMode::IsDefault() const { return text_ == "default"; }
bool NetworkMode::IsBridge() const { return text_ == "bridge"; }
bool NetworkMode::IsHost() const { return text_ == "host"; }
bool NetworkMode::IsNone() const { return text_ == "none"; }
bool NetworkMode::IsContainer() const { return detail::ContainerRef(text_); }
std::string NetworkMode::ConnectedContainer() const { return RefContainer(text_); }
// Anything but host or a container reference is private, including "none" and empty text.
bool NetworkMode::IsPrivate() const { return !(IsHost() || IsContainer()); }
// Defined by exclusion, so empty text also counts as user-defined.
bool NetworkMode::IsUserDefined() const {
  return !IsDefault() && !IsBridge() && !IsHost() && !IsNone() && !IsContainer();
}
std::string NetworkMode::UserDefined() const { return IsUserDefined() ? text_ : std::string(); }
// Drops the referenced name: "container:db" gives "container", while a user-defined network gives
// its own name.
std::string NetworkMode::NetworkName() const {
  if (IsDefault() || IsBridge() || IsHost() || IsNone()) return text_;
  if (IsContainer()) return "container";
  return text_;
}

bool IpcMode::IsEmpty() const { return text_.empty(); }
bool IpcMode::IsNone() const { return text_ == "none"; }
bool IpcMode::IsPrivate() const { return text_ == "private"; }
bool IpcMode::IsHost() const { return text_ == "host"; }
bool IpcMode::IsShareable() const { return text_ == "shareable"; }
bool IpcMode::IsContainer() const { return detail::ContainerRef(text_); }
std::string IpcMode::Container() const { return RefContainer(text_); }
// Checks only the form of a reference, so "container:" passes here, unlike in PidMode.
bool IpcMode::Valid() const {
  return IsEmpty() || IsNone() || IsPrivate() || IsHost() || IsShareable() || IsContainer();
}

bool PidMode::IsPrivate() const { return !(IsHost() || IsContainer()); }
bool PidMode::IsHost() const { return text_ == "host"; }
bool PidMode::IsContainer() const { return detail::ContainerRef(text_); }
std::string PidMode::Container() const { return RefContainer(text_); }
// A PID reference must also name its container: "container:db" is valid, "container:" is not.
bool PidMode::Valid() const { return text_.empty() || IsHost() || (IsContainer() && !Container().empty()); }

bool UTSMode::IsPrivate() const { return !IsHost(); }
bool UTSMode::IsHost() const { return text_ == "host"; }
bool UTSMode::Valid() const { return text_.empty() || IsHost(); }

bool UsernsMode::IsPrivate() const { return !IsHost(); }
bool UsernsMode::IsHost() const { return text_ == "host"; }
bool UsernsMode::Valid() const { return text_.empty() || IsHost(); }

bool CgroupnsMode::IsEmpty() const { return text_.empty(); }
bool CgroupnsMode::IsPrivate() const { return text_ == "private"; }
bool CgroupnsMode::IsHost() const { return text_ == "host"; }
bool CgroupnsMode::Valid() const { return IsEmpty() || IsPrivate() || IsHost(); }

bool CgroupSpec::IsContainer() const { return detail::ContainerRef(text_); }
std::string CgroupSpec::Container() const { return RefContainer(text_); }
bool CgroupSpec::Valid() const { return text_.empty() || IsContainer(); }

bool Isolation::IsDefault() const {
  const std::string l = base::ToLower(text_);
  return l == "default" || l.empty();
}
bool Isolation::IsProcess() const { return base::ToLower(text_) == "process"; }
bool Isolation::IsHyperV() const { return base::ToLower(text_) == "hyperv"; }
// Accepts only empty text or "default" in any case; "process" and "hyperv" are recognised above
// but are not valid here.
bool Isolation::IsValid() const { return IsDefault(); }

// An unset policy means the same as the disabled one.
bool RestartPolicy::IsNone() const { return Name == kRestartPolicyDisabled || Name.empty(); }
bool RestartPolicy::IsAlways() const { return Name == kRestartPolicyAlways; }
bool RestartPolicy::IsOnFailure() const { return Name == kRestartPolicyOnFailure; }
bool RestartPolicy::IsUnlessStopped() const { return Name == kRestartPolicyUnlessStopped; }
// Compares the raw fields, so two policies can both be IsNone and still not be the same, for
// example when their retry counts differ.
bool RestartPolicy::IsSame(const RestartPolicy& other) const {
  return Name == other.Name && MaximumRetryCount == other.MaximumRetryCount;
}

}  // namespace engine::api::types::container
