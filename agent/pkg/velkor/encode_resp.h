// encodeResp: replaces an answer's body by the JSON of a value. Included by
// the files that encode answers (it pulls in the JSON codec).
//
//   return velkor::encodeResp(resp, info);   // Result<ResponsePtr>
#pragma once

#include "agent/pkg/velkor/middleware.h"
#include "base/json/codec.h"

namespace agent::velkor {

// resp with the JSON of v and a newline as its body ("<", ">" and "&"
// escaped), its content length and "Content-Length" set; status and other
// headers unchanged. Fails with "failed to encode json: ...".
template <typename T>
[[nodiscard]] base::Result<ResponsePtr> encodeResp(const ResponsePtr& resp, const T& v) {
  auto text = base::json::Marshal(v);
  if (!text) return base::Wrap(text.error(), "failed to encode json");
  return ReplaceBody(resp, std::move(*text));
}

}  // namespace agent::velkor
