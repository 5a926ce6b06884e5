/*
 * Builds the image-reference grammar from the bottom up: a builder joins the source texts of its
 * parts and compiles the result, so larger expressions grow out of smaller ones. The finished set
 * is one function-local static, which a reference at namespace scope forces into being at start. A
 * source that RE2 rejects stops the program, so an Expression that comes out of a builder has a
 * compiled re, and FullMatch uses it without checking.
 */
#include "engine/registry/grammar.h"

#include <re2/re2.h>

#include "base/check.h"

namespace engine::registry {

namespace {

[[noreturn]] void fatal(const std::string& what) { base::FatalMessage(what); }

std::string join(std::initializer_list<Expression> parts) {
  std::string s;
  for (const auto& p : parts) s += p.source;
  return s;
}

}  // namespace

bool Expression::FullMatch(std::string_view text, std::vector<std::string>* groups) const {
  const int n = groups ? re->NumberOfCapturingGroups() : 0;
  // Slot 0 holds the whole match, so n groups need n + 1 slots: three for AnchoredName with its
  // two captures.
  std::vector<re2::StringPiece> parts(static_cast<size_t>(n) + 1);
  // Anchoring at both ends makes sources without "^" and "$", such as Tag, match the whole text
  // too. On failure groups keeps what it held before.
  if (!re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::ANCHOR_BOTH, parts.data(),
                 n + 1)) {
    return false;
  }
  if (groups) {
    groups->clear();
    // Starts at 1 to skip the whole match, so the first capture lands in groups[0].
    for (int i = 1; i <= n; ++i) groups->emplace_back(parts[static_cast<size_t>(i)].data(), parts[static_cast<size_t>(i)].size());
  }
  return true;
}

namespace expr {

Expression match(const std::string& source) {
  // Quiet keeps RE2 from logging the error itself; it goes into the fatal message instead.
  auto re = std::make_shared<const re2::RE2>(source, re2::RE2::Quiet);
  if (!re->ok()) fatal("regexp: Compile(" + source + "): " + re->error());
  return Expression{source, std::move(re)};
}

Expression expression(std::initializer_list<Expression> parts) { return match(join(parts)); }

Expression literal(const std::string& text) {
  static const std::string meta = "\\.+*?()|[]{}^$";
  std::string quoted;
  for (char c : text) {
    if (meta.find(c) != std::string::npos) quoted += '\\';
    quoted += c;
  }
  Expression e = match(quoted);
  // Proves the escaping: a metacharacter missing from the list above would usually make the
  // pattern miss its own text.
  if (!e.FullMatch(text)) fatal("must be a literal");
  return e;
}

// The group does not capture, so wrapping parts leaves the numbering of captures alone, and a
// following "?" or "+" applies to all of them: "(?:ab)?" and not "ab?".
Expression group(std::initializer_list<Expression> parts) { return match("(?:" + join(parts) + ")"); }
Expression optional(std::initializer_list<Expression> parts) { return match(group(parts).source + "?"); }
Expression repeated(std::initializer_list<Expression> parts) { return match(group(parts).source + "+"); }
Expression capture(std::initializer_list<Expression> parts) { return match("(" + join(parts) + ")"); }
Expression anchored(std::initializer_list<Expression> parts) { return match("^" + join(parts) + "$"); }

}  // namespace expr

namespace {

ReferenceGrammar build() {
  using namespace expr;
  ReferenceGrammar g;
  g.AlphaNumeric = match("[a-z0-9]+");
  // Only the dash may repeat. "a---b" is one name component, while "a___b" is none, because "__"
  // must be followed by an alphanumeric.
  g.Separator = match("(?:[._]|__|[-]*)");
  g.NameComponent = expression({g.AlphaNumeric, optional({repeated({g.Separator, g.AlphaNumeric})})});
  g.DomainComponent = match("(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])");
  g.Domain = expression({g.DomainComponent, optional({repeated({literal("."), g.DomainComponent})}),
                         optional({literal(":"), match("[0-9]+")})});
  g.Tag = match("[\\w][\\w.-]{0,127}");
  g.AnchoredTag = anchored({g.Tag});
  g.Digest = match("[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*[:][[:xdigit:]]{32,}");
  g.AnchoredDigest = anchored({g.Digest});
  // Name captures nothing, which keeps the captures of Reference at three: name, tag and digest.
  g.Name = expression({optional({g.Domain, literal("/")}), g.NameComponent,
                       optional({repeated({literal("/"), g.NameComponent})})});
  // The domain is tried first, so "team/app" gives the domain "team" and the path "app", while
  // "app" gives an empty domain.
  g.AnchoredName = anchored({optional({capture({g.Domain}), literal("/")}),
                             capture({g.NameComponent, optional({repeated({literal("/"), g.NameComponent})})})});
  g.Reference = anchored({capture({g.Name}), optional({literal(":"), capture({g.Tag})}),
                          optional({literal("@"), capture({g.Digest})})});
  g.Identifier = match("([a-f0-9]{64})");
  g.ShortIdentifier = match("([a-f0-9]{6,64})");
  g.AnchoredIdentifier = anchored({g.Identifier});
  g.AnchoredShortIdentifier = anchored({g.ShortIdentifier});
  return g;
}

// Built before the program's entry, so a bad source shows at start.
[[maybe_unused]] const ReferenceGrammar& kBuiltAtStart = Grammar();

}  // namespace

const ReferenceGrammar& Grammar() {
  static const ReferenceGrammar g = build();
  return g;
}

}  // namespace engine::registry
