#include "engine/registry/grammar.h"

#include <cstdio>
#include <cstdlib>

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

namespace expr {

Expression match(const std::string& source) {
  try {
    return Expression{source, std::regex(source, std::regex::ECMAScript)};
  } catch (const std::regex_error& e) {
    fatal("regexp: Compile(" + source + "): " + e.what());
  }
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
  if (!std::regex_match(text, e.re)) fatal("must be a literal");
  return e;
}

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
  g.Separator = match("(?:[._]|__|[-]*)");
  g.NameComponent = expression({g.AlphaNumeric, optional({repeated({g.Separator, g.AlphaNumeric})})});
  g.DomainComponent = match("(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])");
  g.Domain = expression({g.DomainComponent, optional({repeated({literal("."), g.DomainComponent})}),
                         optional({literal(":"), match("[0-9]+")})});
  g.Tag = match("[\\w][\\w.-]{0,127}");
  g.AnchoredTag = anchored({g.Tag});
  g.Digest = match("[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*[:][[:xdigit:]]{32,}");
  g.AnchoredDigest = anchored({g.Digest});
  g.Name = expression({optional({g.Domain, literal("/")}), g.NameComponent,
                       optional({repeated({literal("/"), g.NameComponent})})});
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
