/*
 * Routes encoding and decoding through the held type's function table; an empty Any writes null
 * but refuses to decode.
 */
#include "engine/cli/context/store/any.h"

#include "base/json/output.h"

namespace engine::cli::context::store {

void Any::Encode(base::json::Output& out) const {
  if (!ops_) {
    out.Null();
    return;
  }
  ops_->encode(out, v_);
}

base::Error Any::Decode(std::string_view json) {
  if (!ops_) return base::New("no typed value to decode into");
  return ops_->decode(json, v_);
}

}  // namespace engine::cli::context::store
