/*
 * Compiles route templates and picks a handler for each request by trying routes in the order they
 * were added. A template becomes either a list of parts for a plain scan or one RE2 pattern,
 * chosen once at compile time. ServeHTTP redirects unclean paths first, then walks the routes
 * through Router::Match and Route::Matches, which call each other to descend into subrouters. The
 * variables of the winning route go into the request's context, where Vars reads them back.
 */
#include "base/http/router.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/http/status.h"

namespace base::http {

namespace {

const ContextKey<std::map<std::string, std::string>> kVarsKey("http.vars");

// Capturing groups in a regex, so variables after it keep their group.
int CountGroups(std::string_view re) {
  // Backslash escapes, character classes and "(?" openings add nothing, so "(a|b)[(](?:c)" counts
  // 1.
  int n = 0;
  bool in_class = false;
  for (size_t i = 0; i < re.size(); ++i) {
    char c = re[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') in_class = true;
    else if (c == '(' && !(i + 1 < re.size() && re[i + 1] == '?')) ++n;
  }
  return n;
}

// The first value of key in a raw query (key and value unescaped).
bool FirstQueryValue(std::string_view raw, const std::string& key, std::string* value) {
  // Pairs are tried left to right: "a=1&a=2" yields "1" for a. A pair whose key or value fails to
  // unescape is passed over, and a bare "a" counts as present with an empty value.
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = url::QueryUnescape(part.substr(0, eq));
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) {
      value->clear();
      return true;
    }
    auto v = url::QueryUnescape(part.substr(eq + 1));
    if (!v) continue;
    *value = *v;
    return true;
  }
  return false;
}

}  // namespace

// A compiled template. Literals and plain "{name}" variables are matched by
// a scan (a plain variable takes one whole segment); a template with a
// "{name:re}" variable, or a plain one inside a segment, is one RE2 pattern.
// Both run in time linear in the path, whatever its length.
struct Route::Template {
  struct Part {
    std::string literal;  // when name is empty
    std::string name;
  };
  std::vector<Part> parts;  // for the scan
  // Null selects the scan over parts; when set, parts is empty and vars names the groups to read.
  std::unique_ptr<re2::RE2> re;
  std::vector<std::pair<std::string, int>> vars;  // name, group (RE2 form)
  bool prefix = false;
  bool any = false;  // a plain variable takes any text (query values)

  // Compiles tmpl. A plain "{name}" takes one non-empty segment, or any
  // text (the empty one included) when any_text.
  static Result<std::unique_ptr<Template>> Compile(const std::string& tmpl, bool prefix, bool any_text) {
    // The parts and the pattern are built side by side in one pass, because only at the end is it
    // known which form will do.
    auto t = std::make_unique<Template>();
    t->prefix = prefix;
    t->any = any_text;
    const std::string plain = any_text ? ".*" : "[^/]+";
    std::string pattern = "^";
    int groups = 0;
    bool scan = true;
    size_t i = 0;
    while (i < tmpl.size()) {
      size_t open = tmpl.find('{', i);
      std::string lit = tmpl.substr(i, open == std::string::npos ? std::string::npos : open - i);
      if (!lit.empty()) {
        pattern += re2::RE2::QuoteMeta(lit);
        t->parts.push_back(Part{lit, ""});
      }
      if (open == std::string::npos) break;
      // Braces are counted so that a repetition inside a pattern doesn't end the variable:
      // "{id:[0-9]{3}}" closes at its last brace.
      int level = 0;
      size_t close = std::string::npos;
      for (size_t j = open; j < tmpl.size(); ++j) {
        if (tmpl[j] == '{') ++level;
        else if (tmpl[j] == '}' && --level == 0) {
          close = j;
          break;
        }
      }
      if (close == std::string::npos) return Errorf("router: unbalanced braces in {}", Quote(tmpl));
      std::string inner = tmpl.substr(open + 1, close - open - 1);
      // Only the first colon separates name from pattern, so the pattern may contain colons
      // itself.
      size_t colon = inner.find(':');
      std::string name = inner.substr(0, colon);
      std::string re = colon == std::string::npos ? plain : inner.substr(colon + 1);
      if (name.empty() || re.empty()) return Errorf("router: missing name or pattern in {}", Quote(tmpl));
      if (colon != std::string::npos) scan = false;
      // The scan ends a plain variable at the next slash (or, for any
      // text, the end); text after it in the same segment needs the pattern.
      if (close + 1 < tmpl.size() && (any_text || tmpl[close + 1] != '/')) scan = false;
      // The added parentheses give the variable its own group, ahead of those inside its pattern.
      // In "/{a:(x|y)}/{b}", a is group 1, its inner group is 2, and b is group 3.
      pattern += "(" + re + ")";
      t->parts.push_back(Part{"", name});
      t->vars.emplace_back(name, groups + 1);
      groups += 1 + CountGroups(re);
      i = close + 1;
    }
    if (!prefix) pattern += "$";
    if (scan) return t;
    t->parts.clear();
    re2::RE2::Options opts;
    // A bad pattern is reported through the returned error instead of RE2's log.
    opts.set_log_errors(false);
    t->re = std::make_unique<re2::RE2>(pattern, opts);
    if (!t->re->ok()) return Errorf("router: bad template {}: {}", Quote(tmpl), t->re->error());
    return t;
  }

  // May leave some variables in vars even when it returns false, so callers pass a map they
  // discard on failure.
  bool Match(const std::string& s, std::map<std::string, std::string>* vars) const {
    if (re) return MatchPattern(s, vars);
    size_t pos = 0;
    for (const auto& p : parts) {
      if (p.name.empty()) {
        if (s.compare(pos, p.literal.size(), p.literal) != 0) return false;
        pos += p.literal.size();
        continue;
      }
      // With no further slash, find gives npos and min turns it into the end of the string. For
      // "/c/{id}/json" on "/c/ab/json", pos is 3 and end is 5, giving "ab".
      size_t end = any ? s.size() : std::min(s.find('/', pos), s.size());
      if (!any && end == pos) return false;  // a segment is never empty
      (*vars)[p.name] = s.substr(pos, end - pos);
      pos = end;
    }
    return prefix || pos == s.size();
  }

 private:
  bool MatchPattern(const std::string& s, std::map<std::string, std::string>* vars) const {
    // Slot 0 receives the whole match, hence one slot more than there are groups.
    int n = re->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> got(static_cast<size_t>(n) + 1);
    if (!re->Match(s, 0, s.size(), prefix ? re2::RE2::ANCHOR_START : re2::RE2::ANCHOR_BOTH, got.data(),
                   n + 1))
      return false;
    for (const auto& [name, g] : this->vars) {
      const auto& m = got[static_cast<size_t>(g)];
      (*vars)[name] = std::string(m.data() ? m.data() : "", m.size());
    }
    return true;
  }
};

Route::~Route() = default;

Route& Route::SetPath(const std::string& tmpl, bool prefix) {
  if (err_) return *this;
  if (tmpl.empty() || tmpl.front() != '/') {
    err_ = Errorf("router: path must start with a slash, got {}", Quote(tmpl));
    return *this;
  }
  // Subroutes are matched against the whole request path, not a remainder, so the owner's prefix
  // is compiled into each one.
  std::string full = tmpl;
  if (!owner_->prefix_.empty()) {
    std::string base = owner_->prefix_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    full = base + tmpl;
  }
  auto t = Template::Compile(full, prefix, false);
  if (!t) {
    err_ = t.error();
    return *this;
  }
  path_ = std::move(*t);
  tmpl_ = full;
  return *this;
}

Route& Route::Path(const std::string& tmpl) { return SetPath(tmpl, false); }
Route& Route::PathPrefix(const std::string& tmpl) { return SetPath(tmpl, true); }

Route& Route::Methods(std::vector<std::string> methods) {
  // Uppercased here because Matches compares exactly; "get" thus matches a GET request. A second
  // call replaces the list.
  for (auto& m : methods) {
    for (char& c : m) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  methods_ = std::move(methods);
  return *this;
}

Route& Route::Queries(const std::string& key, const std::string& value) {
  if (err_) return *this;
  // Each call adds a further condition, and all of them must hold.
  auto t = Template::Compile(value, false, true);
  if (!t) {
    err_ = t.error();
    return *this;
  }
  queries_.push_back(Query{key, std::move(*t)});
  return *this;
}

Route& Route::Handler(HandlerPtr h) {
  handler_ = std::move(h);
  return *this;
}

Route& Route::HandlerFunc(base::http::HandlerFunc f) { return Handler(MakeHandler(std::move(f))); }

Router& Route::Subrouter() {
  if (!sub_) {
    sub_ = std::make_unique<Router>();
    // The prefix is copied on the first call, so this route's path must be set before then; a
    // later Path call wouldn't reach the subrouter.
    sub_->prefix_ = tmpl_.empty() ? owner_->prefix_ : tmpl_;
  }
  return *sub_;
}

Route::Match Route::Matches(const Request& r, const std::string& path, std::map<std::string, std::string>* vars,
                            HandlerPtr* h) const {
  if (err_) return Match::kNo;
  std::map<std::string, std::string> got;
  if (path_ && !path_->Match(path, &got)) return Match::kNo;
  for (const auto& q : queries_) {
    std::string v;
    if (!FirstQueryValue(r.url.raw_query, q.key, &v)) return Match::kNo;
    if (!q.value->Match(v, &got)) return Match::kNo;
  }
  // Tested after path and queries, so kMethodMismatch means that everything else about this route
  // fitted.
  if (!methods_.empty()) {
    bool ok = false;
    for (const auto& m : methods_) ok = ok || m == r.method;
    if (!ok) return Match::kMethodMismatch;
  }
  // A subrouter takes precedence over a handler set on the same route. If none of its routes
  // match, the search resumes with the parent's next route.
  if (sub_) {
    std::map<std::string, std::string> sv = got;
    if (!sub_->Match(r, path, &sv, h)) return Match::kNo;
    *vars = std::move(sv);
    return Match::kYes;
  }
  if (!handler_) return Match::kNo;
  *vars = std::move(got);
  *h = handler_;
  return Match::kYes;
}

Router::Router() = default;
Router::~Router() = default;

Route& Router::NewRoute() {
  // Routes are held by pointer, so the returned reference stays valid as more are added.
  routes_.push_back(std::unique_ptr<Route>(new Route(this)));
  return *routes_.back();
}

bool Router::Match(const Request& r, const std::string& path, std::map<std::string, std::string>* vars,
                   HandlerPtr* h) const {
  for (const auto& route : routes_) {
    // Each route works on its own copy, so a failed attempt leaves the caller's variables
    // untouched.
    std::map<std::string, std::string> v = *vars;
    if (route->Matches(r, path, &v, h) == Route::Match::kYes) {
      *vars = std::move(v);
      return true;
    }
  }
  return false;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  const std::string& path = r.url.path;
  // Subrouters are entered through Match, never through here, so only the served router's own
  // skip_clean_ and not_found_ take effect.
  if (!skip_clean_) {
    std::string clean = url::CleanRequestPath(path);
    if (clean != path) {
      url::URL u = r.url;
      u.path = clean;
      u.raw_path.clear();
      w.Header().Set("Location", u.String());
      w.WriteHeader(kStatusMovedPermanently);
      return;
    }
  }
  std::map<std::string, std::string> vars;
  HandlerPtr h;
  if (!Match(r, path, &vars, &h)) {
    if (not_found_) not_found_->ServeHTTP(w, r);
    else NotFound(w, r);
    return;
  }
  // Must precede the handler call, since the handler reads its variables from r.ctx.
  r.ctx = WithValue(r.ctx, kVarsKey, std::move(vars));
  h->ServeHTTP(w, r);
}

std::map<std::string, std::string> Vars(const Request& r) {
  if (auto* v = r.ctx.Value(kVarsKey)) return *v;
  return {};
}

}  // namespace base::http
