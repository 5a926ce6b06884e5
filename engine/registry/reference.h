// Image references: "nginx", "registry.example:5000/team/app:1.2",
// "app@sha256:<64 hex>". Parsing fills in what a user may leave out (the
// public registry's domain, its "library/" namespace, the tag "latest") and
// the familiar form gives the short text back for display.
//
//   auto ref = registry::ParseNormalizedNamed("hello-world:linux");
//   if (!ref) return ref.error();
//   ref->Name();                                  // "velkor.io/library/hello-world"
//   registry::TagNameOnly(*ref).Tag();            // "linux" ("latest" when none)
//   registry::FamiliarString(*ref);               // "hello-world:linux"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace engine::registry {

// The public registry a name without a domain belongs to, the older alias
// of that domain, and the namespace of its one-part names.
inline constexpr char DefaultDomain[] = "velkor.io";
inline constexpr char LegacyDefaultDomain[] = "index.velkor.io";
inline constexpr char OfficialRepoPrefix[] = "library/";
// The tag of a reference that names neither tag nor digest.
inline constexpr char DefaultTag[] = "latest";
// The longest whole name (domain and path).
inline constexpr size_t NameTotalLengthMax = 255;

// Failures of parsing, each recognised with base::Is through any wrapping.
const base::Error& ErrReferenceInvalidFormat();  // "invalid reference format"
const base::Error& ErrTagInvalidFormat();        // "invalid tag format"
const base::Error& ErrNameContainsUppercase();   // "repository name must be lowercase"
const base::Error& ErrNameEmpty();               // "repository name must have at least one component"
const base::Error& ErrNameTooLong();             // "repository name must not be more than 255 characters"
const base::Error& ErrNameNotCanonical();        // "repository name must be canonical"
// Digest texts ("sha256:" and 64 lower-case hexadecimal digits).
const base::Error& ErrDigestInvalidFormat();  // "invalid checksum digest format"
const base::Error& ErrDigestInvalidLength();  // "invalid checksum digest length"
const base::Error& ErrDigestUnsupported();    // "unsupported digest algorithm"

// A parsed reference: a repository name (domain and path) with an optional
// tag and an optional digest, or a digest alone (an image id).
class Reference {
 public:
  Reference() = default;

  // Has a repository name (false only for a digest alone).
  bool IsNamed() const { return !path_.empty(); }
  bool IsTagged() const { return !tag_.empty(); }
  bool IsDigested() const { return !digest_.empty(); }
  // Named with a digest.
  bool IsCanonical() const { return IsNamed() && IsDigested(); }
  // Named without tag and digest.
  bool IsNameOnly() const { return IsNamed() && !IsTagged() && !IsDigested(); }

  // "registry.example:5000"; empty when the name has none (only from Parse).
  const std::string& Domain() const { return domain_; }
  // "team/app".
  const std::string& Path() const { return path_; }
  // The whole repository name: domain, "/" and path (the path alone
  // without a domain).
  std::string Name() const;
  const std::string& Tag() const { return tag_; }
  // "sha256:..." or empty.
  const std::string& Digest() const { return digest_; }
  // Name, then ":" and the tag, then "@" and the digest, each when present;
  // a digest alone is just the digest.
  std::string String() const;

  friend bool operator==(const Reference&, const Reference&) = default;

 private:
  friend struct ReferenceBuilder;
  std::string domain_;
  std::string path_;
  std::string tag_;
  std::string digest_;
};

// Reads s exactly as written, nothing filled in: a name (with or without a
// domain), an optional ":tag" and an optional "@digest". Fails with
// ErrNameEmpty for "", ErrNameContainsUppercase when only upper-case
// letters are wrong, ErrReferenceInvalidFormat otherwise, ErrNameTooLong,
// or the digest's error.
[[nodiscard]] base::Result<Reference> Parse(std::string_view s);

// Reads what a user types: a name without a domain belongs to the public
// registry (DefaultDomain, which LegacyDefaultDomain also stands for), and
// there a one-part path gets "library/". The first path part is a domain
// only when it holds "." or ":", is "localhost", or has upper-case letters.
// Fails as Parse, and with "invalid repository name (<s>), cannot specify
// 64-byte hexadecimal strings" for a bare image id, or "invalid reference
// format: repository name (<path>) must be lowercase" (ErrReferenceInvalidFormat).
[[nodiscard]] base::Result<Reference> ParseNormalizedNamed(std::string_view s);

// ParseNormalizedNamed, but s must already be in the full form it gives;
// fails with ErrNameNotCanonical otherwise.
[[nodiscard]] base::Result<Reference> ParseNamed(std::string_view s);

// Any reference: a bare 64-hexadecimal-digit image id (as "sha256:<id>"), a
// digest alone, or a name as ParseNormalizedNamed reads it. Fails as
// ParseNormalizedNamed.
[[nodiscard]] base::Result<Reference> ParseAnyReference(std::string_view s);

// A reference of name alone, checked as Parse checks names.
[[nodiscard]] base::Result<Reference> WithName(std::string_view name);
// ref with its tag set (its digest kept). Fails with ErrTagInvalidFormat,
// or ErrNameEmpty when ref has no name.
[[nodiscard]] base::Result<Reference> WithTag(const Reference& ref, std::string_view tag);
// ref with its digest set (its tag kept). Fails with the digest's error, or
// ErrNameEmpty when ref has no name.
[[nodiscard]] base::Result<Reference> WithDigest(const Reference& ref, std::string_view digest);

// ref with DefaultTag when it names neither tag nor digest; else ref.
Reference TagNameOnly(const Reference& ref);
// ref without tag and digest.
Reference TrimNamed(const Reference& ref);

// The short name a user would type: without DefaultDomain and, there,
// without "library/" in front of a one-part path.
std::string FamiliarName(const Reference& ref);
// FamiliarName with the tag and digest as String writes them.
std::string FamiliarString(const Reference& ref);

// Checks a digest text: a known algorithm (sha256, sha384, sha512), ":"
// and its lower-case hexadecimal value of the algorithm's length. Fails
// with ErrDigestInvalidFormat, ErrDigestUnsupported or
// ErrDigestInvalidLength.
[[nodiscard]] base::Error ValidateDigest(std::string_view digest);

// True for 64 lower-case hexadecimal digits (an image id).
bool IsFullIdentifier(std::string_view s);

}  // namespace engine::registry
