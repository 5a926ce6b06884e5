// Several validation failures reported as one error that still hands out
// every single failure through Unwrap().
//
//   std::vector<base::Error> errs;  ...
//   return network::JoinErrors(std::move(errs));
#pragma once

#include <vector>

#include "base/errors.h"

namespace engine::api::types::network {

// No failures give success. One gives an error with that failure's text
// trimmed of surrounding white space. Several give "* " + the texts joined
// with "\n* ", a line feed inside a text being followed by a tab.
base::Error JoinErrors(std::vector<base::Error> errs);

}  // namespace engine::api::types::network
