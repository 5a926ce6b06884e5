// Natural order of context names: runs of digits compare by their value, so
// "ctx9" < "ctx09" < "ctx10", and digits sort before other characters.
#pragma once

#include <string_view>

namespace engine::cli::context::store {

// True when a sorts before b. Equal numbers with more leading zeros sort
// after; a name that is a prefix of the other sorts first.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace engine::cli::context::store
