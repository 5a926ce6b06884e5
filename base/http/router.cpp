#include "base/http/router.h"

#include "base/http/status.h"

namespace base::http {

namespace {

const ContextKey<std::map<std::string, std::string>> kVarsKey("http.vars");

std::string RegexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': case '^': case '$': case '.': case '|': case '?': case '*': case '+':
      case '(': case ')': case '[': case ']': case '{': case '}': case '/':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

// Capturing groups in a regex, so variables after it keep their group.
int CountGroups(std::string_view re) {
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

struct Route::Template {
  std::regex re;
  std::vector<std::pair<std::string, int>> vars;  // name, group
  bool prefix = false;

  // Compiles tmpl; default is the pattern of "{name}" without a regex.
  static Result<std::unique_ptr<Template>> Compile(const std::string& tmpl, bool prefix, const std::string& def) {
    auto t = std::make_unique<Template>();
    t->prefix = prefix;
    std::string pattern = "^";
    int groups = 0;
    size_t i = 0;
    while (i < tmpl.size()) {
      size_t open = tmpl.find('{', i);
      if (open == std::string::npos) {
        pattern += RegexEscape(std::string_view(tmpl).substr(i));
        break;
      }
      pattern += RegexEscape(std::string_view(tmpl).substr(i, open - i));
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
      size_t colon = inner.find(':');
      std::string name = inner.substr(0, colon);
      std::string re = colon == std::string::npos ? def : inner.substr(colon + 1);
      if (name.empty() || re.empty()) return Errorf("router: missing name or pattern in {}", Quote(tmpl));
      pattern += "(" + re + ")";
      t->vars.emplace_back(name, groups + 1);
      groups += 1 + CountGroups(re);
      i = close + 1;
    }
    if (!prefix) pattern += "$";
    try {
      t->re = std::regex(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      return Errorf("router: bad template {}: {}", Quote(tmpl), e.what());
    }
    return t;
  }

  bool Match(const std::string& s, std::map<std::string, std::string>* vars) const {
    std::smatch m;
    bool ok = prefix ? std::regex_search(s, m, re, std::regex_constants::match_continuous) : std::regex_match(s, m, re);
    if (!ok) return false;
    for (const auto& [name, g] : this->vars) (*vars)[name] = m[g].str();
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
  std::string full = tmpl;
  if (!owner_->prefix_.empty()) {
    std::string base = owner_->prefix_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    full = base + tmpl;
  }
  auto t = Template::Compile(full, prefix, "[^/]+");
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
  auto t = Template::Compile(value, false, ".*");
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
  if (!methods_.empty()) {
    bool ok = false;
    for (const auto& m : methods_) ok = ok || m == r.method;
    if (!ok) return Match::kMethodMismatch;
  }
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
  routes_.push_back(std::unique_ptr<Route>(new Route(this)));
  return *routes_.back();
}

bool Router::Match(const Request& r, const std::string& path, std::map<std::string, std::string>* vars,
                   HandlerPtr* h) const {
  for (const auto& route : routes_) {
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
  r.ctx = WithValue(r.ctx, kVarsKey, std::move(vars));
  h->ServeHTTP(w, r);
}

std::map<std::string, std::string> Vars(const Request& r) {
  if (auto* v = r.ctx.Value(kVarsKey)) return *v;
  return {};
}

}  // namespace base::http
