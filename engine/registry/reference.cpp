// The reference grammar of grammar.h, matched by hand: one pass over the
// text, so no input length can make matching slow or deep.
#include "engine/registry/reference.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"

namespace engine::registry {

// Each of these functions makes its error on the first call and returns that one object from then
// on. It is allocated and never destroyed, so it can still be used while other statics are being
// torn down at exit.
const base::Error& ErrReferenceInvalidFormat() {
  static const base::Error& e = *new base::Error(base::Sentinel("invalid reference format"));
  return e;
}
const base::Error& ErrTagInvalidFormat() {
  static const base::Error& e = *new base::Error(base::Sentinel("invalid tag format"));
  return e;
}
const base::Error& ErrNameContainsUppercase() {
  static const base::Error& e = *new base::Error(base::Sentinel("repository name must be lowercase"));
  return e;
}
const base::Error& ErrNameEmpty() {
  static const base::Error& e = *new base::Error(base::Sentinel("repository name must have at least one component"));
  return e;
}
const base::Error& ErrNameTooLong() {
  static const base::Error& e = *new base::Error(
      base::Sentinel("repository name must not be more than " + std::to_string(NameTotalLengthMax) + " characters"));
  return e;
}
const base::Error& ErrNameNotCanonical() {
  static const base::Error& e = *new base::Error(base::Sentinel("repository name must be canonical"));
  return e;
}
const base::Error& ErrDigestInvalidFormat() {
  static const base::Error& e = *new base::Error(base::Sentinel("invalid checksum digest format"));
  return e;
}
const base::Error& ErrDigestInvalidLength() {
  static const base::Error& e = *new base::Error(base::Sentinel("invalid checksum digest length"));
  return e;
}
const base::Error& ErrDigestUnsupported() {
  static const base::Error& e = *new base::Error(base::Sentinel("unsupported digest algorithm"));
  return e;
}

// Fills a Reference without checking anything, so callers must have matched the parts first. An
// empty string stands for a part that is absent.
struct ReferenceBuilder {
  static Reference Make(std::string domain, std::string path, std::string tag, std::string digest) {
    Reference r;
    r.domain_ = std::move(domain);
    r.path_ = std::move(path);
    r.tag_ = std::move(tag);
    r.digest_ = std::move(digest);
    return r;
  }
};

namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWord(char c) { return isAlnum(c) || c == '_'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// Lower-case alphanumeric runs joined by ".", "_", "__" or any run of "-".
bool isNameComponent(std::string_view s) {
  // With both ends alphanumeric, a separator run found below always has a name character on either
  // side.
  if (s.empty() || !isLowerAlnum(s.front()) || !isLowerAlnum(s.back())) return false;
  for (size_t i = 0; i < s.size();) {
    if (isLowerAlnum(s[i])) {
      ++i;
      continue;
    }
    // The run takes in everything that is not a lower-case letter or digit, so a capital or a
    // stray symbol lands in sep and is refused there. "a--b" and "a__b" pass; "a___b" and "a.-b"
    // do not.
    size_t j = i;
    while (j < s.size() && !isLowerAlnum(s[j])) ++j;
    std::string_view sep = s.substr(i, j - i);
    bool dashes = std::all_of(sep.begin(), sep.end(), [](char c) { return c == '-'; });
    if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
    i = j;
  }
  return true;
}

bool isDomainComponent(std::string_view s) {
  // Capitals are allowed here, unlike in a path component, and "-" may stand only inside.
  if (s.empty() || !isAlnum(s.front()) || !isAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

// Components joined by ".", then an optional ":" and port digits.
bool isDomain(std::string_view s) {
  // Splits at the first ":", so a second one ends up in the port and fails the digit test. The
  // port's numeric range is not checked.
  if (auto colon = s.find(':'); colon != std::string_view::npos) {
    std::string_view port = s.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), isDigit)) return false;
    s = s.substr(0, colon);
  }
  for (;;) {
    size_t dot = s.find('.');
    // When no dot is left, dot is npos and substr yields the rest. An empty component, as in
    // "a..b" or after a final dot, is refused by isDomainComponent.
    if (!isDomainComponent(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s = s.substr(dot + 1);
  }
}

// Name components joined by "/".
bool isPath(std::string_view s) {
  for (;;) {
    size_t slash = s.find('/');
    // An empty component fails, which rules out a leading, trailing or doubled "/".
    if (!isNameComponent(s.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    s = s.substr(slash + 1);
  }
}

bool isTag(std::string_view s) {
  // The size test comes before front(), which needs a non-empty view. "." and "-" are allowed
  // after the first character only.
  if (s.empty() || s.size() > 128 || !isWord(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isWord(c) || c == '.' || c == '-'; });
}

// The digest expression of the grammar (any algorithm name, 32 or more
// hexadecimal digits of either case); ValidateDigest is stricter.
bool isDigestText(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view alg = s.substr(0, colon), hex = s.substr(colon + 1);
  if (hex.size() < 32 || !std::all_of(hex.begin(), hex.end(), isHex)) return false;
  // Letter-led alphanumeric parts joined by one of "-_+.".
  bool wantLetter = true;
  // wantLetter is true at the start and after each separator: "sha256" passes, while "sha-256"
  // fails because a digit follows the "-".
  for (char c : alg) {
    if (wantLetter) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
      wantLetter = false;
    } else if (c == '-' || c == '_' || c == '+' || c == '.') {
      wantLetter = true;
    } else if (!isAlnum(c)) {
      return false;
    }
  }
  // Still wanting a letter means that the name was empty or ended in a separator.
  return !wantLetter;
}

// Views into the text that was matched, which must outlive them; Match holds the same kind of
// views.
struct SplitName {
  std::string_view domain, path;
};

// The anchored name: a domain is taken when the first part is one and the
// rest is a path, as the expression prefers its optional domain.
std::optional<SplitName> matchName(std::string_view name) {
  if (size_t slash = name.find('/'); slash != std::string_view::npos) {
    // Any valid domain is taken, dotted or not, so "foo/bar" gives the domain "foo". Callers that
    // want the default registry for such names must go through splitDomain first.
    if (isDomain(name.substr(0, slash)) && isPath(name.substr(slash + 1)))
      return SplitName{name.substr(0, slash), name.substr(slash + 1)};
  }
  // With a slash present this succeeds only if the first part is no domain: "my_app/web" is all
  // path, because "_" cannot stand in a domain.
  if (isPath(name)) return SplitName{{}, name};
  return std::nullopt;
}

struct Match {
  SplitName name;
  std::string_view tag, digest;
};

// The reference expression. Neither name nor tag holds "@", so the digest
// starts at the first one; a tag holds neither ":" nor "/", so a ":" after
// the last "/" starts the tag, and one before it belongs to a port.
std::optional<Match> matchReference(std::string_view s) {
  Match m;
  // The digest must be cut off first, as its own ":" would otherwise be found by the rfind below.
  // "app@" is refused, so an empty digest in the result means that none was given.
  if (size_t at = s.find('@'); at != std::string_view::npos) {
    m.digest = s.substr(at + 1);
    if (!isDigestText(m.digest)) return std::nullopt;
    s = s.substr(0, at);
  }
  // In "localhost:5000/app:1.2" the last ":" follows the last "/", so the tag is "1.2"; in
  // "localhost:5000/app" it comes earlier and stays with the name. Without any "/",
  // "localhost:5000" reads as name and tag.
  size_t colon = s.rfind(':'), slash = s.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    m.tag = s.substr(colon + 1);
    if (!isTag(m.tag)) return std::nullopt;
    s = s.substr(0, colon);
  }
  auto name = matchName(s);
  if (!name) return std::nullopt;
  m.name = *name;
  return m;
}

bool hasUpper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Where a user's name belongs: the domain it names, else the public
// registry, whose one-part paths live under "library/".
std::pair<std::string, std::string> splitDomain(std::string_view name) {
  std::string domain, remainder;
  size_t slash = name.find('/');
  std::string_view first = name.substr(0, slash);
  // The first part is a domain only if it has "." or ":", is "localhost", or holds a capital,
  // which no path may. So "foo/bar" goes to the default domain, while "host:5000/app" keeps its
  // own. The name may still carry a tag or digest, which stays in remainder.
  if (slash == std::string_view::npos ||
      (first.find_first_of(".:") == std::string_view::npos && first != "localhost" && !hasUpper(first))) {
    domain = DefaultDomain;
    remainder = std::string(name);
  } else {
    domain = std::string(first);
    remainder = std::string(name.substr(slash + 1));
  }
  // Must come before the prefix test, so that a one-part path under the legacy domain gets the
  // prefix too.
  if (domain == LegacyDefaultDomain) domain = DefaultDomain;
  if (domain == DefaultDomain && remainder.find('/') == std::string::npos) remainder = OfficialRepoPrefix + remainder;
  return {domain, remainder};
}

}  // namespace

std::string Reference::Name() const {
  if (domain_.empty()) return path_;
  return domain_ + "/" + path_;
}

std::string Reference::String() const {
  std::string s = Name();
  if (!tag_.empty()) s += ":" + tag_;
  // The "@" only separates the digest from a name; a reference made of a digest alone prints as
  // the bare digest.
  if (!digest_.empty()) s += (s.empty() ? "" : "@") + digest_;
  return s;
}

bool IsFullIdentifier(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), isLowerHex);
}

base::Error ValidateDigest(std::string_view digest) {
  size_t colon = digest.find(':');
  // Ruling out an empty algorithm here is also what allows front() and back() to be called on alg
  // below.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == digest.size()) return ErrDigestInvalidFormat();
  std::string_view alg = digest.substr(0, colon), hex = digest.substr(colon + 1);
  size_t want = 0;
  if (alg == "sha256") {
    want = 64;
  } else if (alg == "sha384") {
    want = 96;
  } else if (alg == "sha512") {
    want = 128;
  } else {
    // An algorithm name that could be one is merely unknown.
    bool plausible = std::all_of(alg.begin(), alg.end(),
                                 [](char c) { return isLowerAlnum(c) || c == '.' || c == '+' || c == '_' || c == '-'; }) &&
                     isLowerAlnum(alg.front()) && isLowerAlnum(alg.back());
    // "md5:abc" is reported as unsupported, but "SHA256:abc" as badly formed, since capitals are
    // not accepted in the algorithm name.
    return plausible ? ErrDigestUnsupported() : ErrDigestInvalidFormat();
  }
  // Length is tested before content, so a sha256 digest of 63 characters gives the length error
  // whatever they are.
  if (hex.size() != want) return ErrDigestInvalidLength();
  if (!std::all_of(hex.begin(), hex.end(), isLowerHex)) return ErrDigestInvalidFormat();
  return base::Error();
}

// Takes the text as written, with no default domain or prefix added: "ubuntu" gives an empty
// domain and the path "ubuntu".
base::Result<Reference> Parse(std::string_view s) {
  auto m = matchReference(s);
  if (!m) {
    if (s.empty()) return ErrNameEmpty();
    // A second match in lower case serves only to pick the clearer error: "localhost/App" fails as
    // written but would match as "localhost/app".
    if (matchReference(base::ToLower(s))) return ErrNameContainsUppercase();
    return ErrReferenceInvalidFormat();
  }
  // The limit covers domain, "/" and path, not tag or digest; the 1 is the slash, which is there
  // only with a domain.
  std::string_view whole = s.substr(0, m->name.domain.size() + (m->name.domain.empty() ? 0 : 1) + m->name.path.size());
  if (whole.size() > NameTotalLengthMax) return ErrNameTooLong();
  if (!m->digest.empty()) {
    // The match accepts any algorithm and hexadecimal digits of either case, so the stricter test
    // is still needed.
    if (auto err = ValidateDigest(m->digest)) return err;
  }
  return ReferenceBuilder::Make(std::string(m->name.domain), std::string(m->name.path), std::string(m->tag),
                                std::string(m->digest));
}

base::Result<Reference> ParseNormalizedNamed(std::string_view s) {
  if (s.empty()) return ErrNameEmpty();
  // Such a string would also match as a plain path, so it has to be refused before parsing;
  // ParseAnyReference reads it as a sha256 digest instead.
  if (IsFullIdentifier(s))
    return base::Errorf("invalid repository name ({}), cannot specify 64-byte hexadecimal strings", s);
  auto [domain, remainder] = splitDomain(s);
  // Only the path must be lower case; a tag may hold capitals.
  std::string_view path = remainder;
  // npos is the largest size_t, so min picks whichever mark comes first, or the whole text when
  // there is neither. "App:Latest" is cut to "App" and refused; "app:Latest" passes.
  path = path.substr(0, std::min(path.find(':'), path.find('@')));
  if (hasUpper(path))
    return base::WrapWithText(ErrReferenceInvalidFormat(),
                              fmt::format("invalid reference format: repository name ({}) must be lowercase", path));
  // Parsing the completed text applies the full grammar and the length limit to the name with its
  // default domain and prefix included.
  auto ref = Parse(domain + "/" + remainder);
  if (!ref) return ref.error();
  if (!ref->IsNamed()) return base::WrapWithText(ErrReferenceInvalidFormat(), fmt::format("{} is not a named reference", s));
  return ref;
}

base::Result<Reference> ParseNamed(std::string_view s) {
  auto ref = ParseNormalizedNamed(s);
  if (!ref) return ref.error();
  // The input must equal its own normalised form: "ubuntu" gains a domain and a prefix on the way,
  // so it is refused.
  if (ref->String() != s) return ErrNameNotCanonical();
  return ref;
}

base::Result<Reference> ParseAnyReference(std::string_view s) {
  if (IsFullIdentifier(s)) return ReferenceBuilder::Make("", "", "", "sha256:" + std::string(s));
  // Has to come before the name reading: "sha256:" and 64 digits would also parse as a repository
  // "sha256" with a 64-character tag.
  if (!ValidateDigest(s)) return ReferenceBuilder::Make("", "", "", std::string(s));
  return ParseNormalizedNamed(s);
}

base::Result<Reference> WithName(std::string_view name) {
  // Matches a name alone, so a tag or digest makes it fail. As in Parse, no default domain is
  // filled in.
  auto m = matchName(name);
  if (!m) {
    if (name.empty()) return ErrNameEmpty();
    if (matchName(base::ToLower(name))) return ErrNameContainsUppercase();
    return ErrReferenceInvalidFormat();
  }
  if (name.size() > NameTotalLengthMax) return ErrNameTooLong();
  return ReferenceBuilder::Make(std::string(m->domain), std::string(m->path), "", "");
}

base::Result<Reference> WithTag(const Reference& ref, std::string_view tag) {
  if (!ref.IsNamed()) return ErrNameEmpty();
  if (!isTag(tag)) return ErrTagInvalidFormat();
  // An existing digest is kept beside the new tag, and an old tag is replaced; ref itself is
  // unchanged.
  return ReferenceBuilder::Make(ref.Domain(), ref.Path(), std::string(tag), ref.Digest());
}

base::Result<Reference> WithDigest(const Reference& ref, std::string_view digest) {
  if (!ref.IsNamed()) return ErrNameEmpty();
  // This test wants at least 32 hexadecimal digits, so "sha256:abc" is a format error here, while
  // 40 digits pass it and get the length error from ValidateDigest.
  if (!isDigestText(digest)) return ErrDigestInvalidFormat();
  if (auto err = ValidateDigest(digest)) return err;
  return ReferenceBuilder::Make(ref.Domain(), ref.Path(), ref.Tag(), std::string(digest));
}

Reference TagNameOnly(const Reference& ref) {
  // Anything that is not just a name comes back unchanged, so a digested reference gains no
  // default tag.
  if (!ref.IsNameOnly()) return ref;
  return ReferenceBuilder::Make(ref.Domain(), ref.Path(), DefaultTag, "");
}

Reference TrimNamed(const Reference& ref) { return ReferenceBuilder::Make(ref.Domain(), ref.Path(), "", ""); }

std::string FamiliarName(const Reference& ref) {
  if (ref.Domain() != DefaultDomain) return ref.Name();
  std::string_view path = ref.Path();
  std::string_view prefix = OfficialRepoPrefix;
  // The prefix is dropped only from a one-part rest, which splitDomain would complete again.
  // "library/a/b" keeps it, because "a/b" would be read back as a different path.
  if (path.substr(0, prefix.size()) == prefix && path.substr(prefix.size()).find('/') == std::string_view::npos)
    path.remove_prefix(prefix.size());
  return std::string(path);
}

std::string FamiliarString(const Reference& ref) {
  // Without a name there is nothing to shorten, and the digest is returned without "@".
  if (!ref.IsNamed()) return ref.Digest();
  std::string s = FamiliarName(ref);
  if (ref.IsTagged()) s += ":" + ref.Tag();
  if (ref.IsDigested()) s += "@" + ref.Digest();
  return s;
}

}  // namespace engine::registry
