/*
 * Makes readable type names for logs and holds the shared Init action. Both naming functions
 * demangle the type's name and fall back to the raw one when that fails; TypeName then drops outer
 * namespaces, while CallableName keeps them and shortens the bracketed lists.
 */
#include "agent/pkg/keeper/action.h"

#include <cstdlib>

#include <cxxabi.h>

namespace agent::keeper {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string full = (status == 0 && demangled) ? demangled : type.name();
  // The demangled buffer comes from malloc and full already holds a copy; freeing null does
  // nothing.
  std::free(demangled);
  // Keep the innermost namespace: "agent::broker::X" -> "broker::X". Template
  // arguments may hold "::" too, so only the part before any '<' counts.
  size_t end = full.find('<');
  std::string_view head(full.data(), end == std::string::npos ? full.size() : end);
  size_t last = head.rfind("::");
  if (last == std::string_view::npos) return full;
  // In "agent::broker::X" last is 13 and prev is 5, so the text from 7 on, "broker::X", is
  // returned.
  size_t prev = head.rfind("::", last == 0 ? 0 : last - 1);
  if (prev == std::string_view::npos || prev >= last) return full;
  return full.substr(prev + 2);
}

std::string CallableName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string full = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    // "(anonymous namespace)" names a scope, not a parameter list.
    if (depth == 0 && c == '(' && (i == 0 || full[i - 1] == ':')) {
      size_t close = full.find(')', i);
      if (close == std::string::npos) close = full.size() - 1;
      out.append(full, i, close - i + 1);
      i = close;
      continue;
    }
    if (c == '(' || c == '<') {
      // Only the outermost bracket leaves a mark: "f(std::vector<int>)" becomes "f(...)".
      if (depth++ == 0) out += c == '(' ? "(...)" : "<...>";
    } else if (c == ')' || c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

std::string Action::TypeName() const {
  return holder_ ? keeper::TypeName(holder_->type()) : "<nil>";
}

const Action& InitAction() {
  // Never destroyed, so the reference stays valid through exit.
  static const Action* init = new Action(Init{});
  return *init;
}

}  // namespace agent::keeper
