/*
 * Maps a change kind's number to its one-letter diff code, tolerating unknown numbers.
 */
#include "engine/api/types/container/change.h"

namespace engine::api::types::container {

std::string ChangeType::String() const {
  switch (value) {
    case 0: return "C";
    case 1: return "A";
    case 2: return "D";
    default: return "";
  }
}

}  // namespace engine::api::types::container
