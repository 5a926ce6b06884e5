// The image-reference grammar as compiled regular expressions, for code
// that matches names and tags inside larger patterns (the registry API's
// route descriptors). Built once at start and read-only afterwards.
//
//   const auto& g = registry::Grammar();
//   std::vector<std::string> m;
//   if (g.Reference.FullMatch(text, &m)) name = m[0], tag = m[1], digest = m[2];
//
// Parsing a reference for use goes through reference.h, which matches the
// same language by hand.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace engine::registry {

// A compiled expression (RE2: linear time, no recursion) and the source text
// it was compiled from; builders combine sources.
struct Expression {
  std::string source;
  std::shared_ptr<const re2::RE2> re;

  // True when the whole of text matches. groups, when given, receives the
  // text of each capture group in order (empty for one that took no part).
  bool FullMatch(std::string_view text, std::vector<std::string>* groups = nullptr) const;
};

struct ReferenceGrammar {
  Expression AlphaNumeric;     // [a-z0-9]+
  Expression Separator;        // ".", "_", "__" or a run of "-" (maybe empty)
  Expression NameComponent;    // alphanumerics joined by separators
  Expression DomainComponent;  // a host-name label
  Expression Domain;           // labels joined by ".", then an optional ":port"
  Expression Tag;              // a word character, then up to 127 of [\w.-]
  Expression AnchoredTag;
  Expression Digest;  // algorithm ":" 32 or more hexadecimal digits
  Expression AnchoredDigest;
  Expression Name;  // optional domain and "/", then components joined by "/"
  // Captures the domain and the path.
  Expression AnchoredName;
  // Captures the whole name, the tag and the digest.
  Expression Reference;
  Expression Identifier;       // 64 hexadecimal digits, captured
  Expression ShortIdentifier;  // 6 to 64 hexadecimal digits, captured
  Expression AnchoredIdentifier;
  Expression AnchoredShortIdentifier;
};

// The grammar, built on first use (and at start, when this file is linked
// in). A source that does not compile stops the program.
const ReferenceGrammar& Grammar();

// The builders, over the sources of their parts; each result is compiled.
// match: a source as it is; expression: the parts joined; literal: text with
// every metacharacter escaped (stops the program unless the result matches
// exactly the text); group: "(?:...)"; optional: group then "?"; repeated:
// group then "+"; capture: "(...)"; anchored: "^...$".
namespace expr {
Expression match(const std::string& source);
Expression expression(std::initializer_list<Expression> parts);
Expression literal(const std::string& text);
Expression group(std::initializer_list<Expression> parts);
Expression optional(std::initializer_list<Expression> parts);
Expression repeated(std::initializer_list<Expression> parts);
Expression capture(std::initializer_list<Expression> parts);
Expression anchored(std::initializer_list<Expression> parts);
}  // namespace expr

}  // namespace engine::registry
