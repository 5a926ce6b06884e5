// A transition wrapper that logs each step: "Dispatching an action" with the
// action's type (and its text, when it has one), then
// "State change [prev]--(action)->[next]" with the type names.
//
//   auto k = keeper::NewKeeper<UIState>(keeper::Logged<UIState>(log, allTransitions));
#pragma once

#include <fmt/format.h>

#include "agent/pkg/keeper/keeper.h"
#include "agent/pkg/logs/logger.h"

namespace agent::keeper {

// The dynamic type's name of a state, "<nil>" for none.
template <typename S>
std::string StateTypeName(const std::shared_ptr<const S>& s) {
  if (!s) return "<nil>";
  return TypeName(typeid(*s));
}

template <typename S>
Transition<S> Logged(logs::Slog logger, Transition<S> transition) {
  return [logger = std::move(logger), transition = std::move(transition)](
             const std::shared_ptr<const S>& state, const Action& action) {
    if (logger.Enabled(logs::Level::Info)) {
      std::vector<logs::Attr> attrs{{"type", action.TypeName()}};
      if (auto text = action.Text()) attrs.push_back({"action", *text});
      logger.Info("Dispatching an action", attrs);
    }
    std::shared_ptr<const S> next = transition(state, action);
    if (logger.Enabled(logs::Level::Info)) {
      logger.Info(fmt::format("State change [{}]--({})->[{}]", StateTypeName(state), action.TypeName(),
                              StateTypeName(next)));
    }
    return next;
  };
}

}  // namespace agent::keeper
