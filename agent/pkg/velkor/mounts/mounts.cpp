/*
 * Splits a bind text at its first two colons and fills the engine's mount record from the parts.
 * ParseBind goes through the comma-separated options once, takes out "ro" and the keywords
 * IsPropagation knows, and then decides from what is left what Consistency holds. A text without a
 * colon is the only failure.
 */
#include "agent/pkg/velkor/mounts/mounts.h"

#include <array>
#include <vector>

#include "base/errors.h"

namespace agent::velkor::mounts {

namespace {

const std::array<std::string_view, 6> kPropagations = {"private", "rprivate", "slave", "rslave", "shared", "rshared"};

}  // namespace

bool IsPropagation(std::string_view option) {
  for (auto p : kPropagations) {
    if (p == option) return true;
  }
  return false;
}

base::Error mountDeniedError(std::string_view bind, std::string_view reason) {
  return base::New("mount denied: the source path " + base::Quote(bind) + " " + std::string(reason));
}

base::Result<engine::api::types::mount::Mount> ParseBind(std::string_view bind) {
  size_t first = bind.find(':');
  if (first == std::string_view::npos) return mountDeniedError(bind, "doesn't contains colon");
  size_t second = bind.find(':', first + 1);

  engine::api::types::mount::Mount m;
  m.Type = !bind.empty() && bind.front() == '/' ? "bind" : "volume";
  m.Source = std::string(bind.substr(0, first));
  m.Target = std::string(bind.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                   : second - first - 1));
  m.ReadOnly = false;
  m.Consistency = "default";
  if (second == std::string_view::npos) return m;

  std::string_view options = bind.substr(second + 1);
  std::vector<std::string_view> others;
  bool special = false;
  size_t start = 0;
  for (;;) {
    size_t comma = options.find(',', start);
    std::string_view opt = options.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (opt == "ro") {
      m.ReadOnly = true;
      special = true;
    } else if (IsPropagation(opt)) {
      // A fresh record each time, so of several propagation keywords the last one wins.
      engine::api::types::mount::BindOptions b;
      b.Propagation = std::string(opt);
      m.BindOptions = b;
      special = true;
    } else {
      others.push_back(opt);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // "cached" is kept as written, and so is the empty options part of "/a:/b:", which gives an
  // empty Consistency. "ro,cached,rshared" leaves "cached", and "ro" alone leaves "default".
  if (!special) {
    m.Consistency = std::string(options);
  } else if (!others.empty()) {
    // The options kept beside "ro" and the propagation, in their order; the
    // file-sync rewrite writes them back between the two.
    std::string joined;
    for (auto o : others) {
      // Empty pieces are dropped only here: "ro,,cached" gives "cached".
      if (o.empty()) continue;
      if (!joined.empty()) joined += ',';
      joined += o;
    }
    if (!joined.empty()) m.Consistency = joined;
  }
  return m;
}

}  // namespace agent::velkor::mounts
