#include "engine/client/client.h"

namespace engine::client {

const base::Error& ErrRedirect() {
  static const base::Error& e = *new base::Error(base::Sentinel("unexpected redirect in response"));
  return e;
}

base::Error CheckRedirect(base::http::Request&, const std::vector<base::http::RequestPtr>& via) {
  // A GET's redirect is the caller's to read; following one for a request
  // that changes state could repeat or misdirect the change.
  if (!via.empty() && via.front()->method == "GET") return base::http::ErrUseLastResponse();
  return ErrRedirect();
}

}  // namespace engine::client
