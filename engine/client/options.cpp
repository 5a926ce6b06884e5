// The construction options of Client, applied in order by NewClientWithOpts.
#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "engine/client/client.h"
#include "engine/client/hosturl.h"
#include "engine/connections/sockets/transport.h"

namespace engine::client {

namespace {

// The type of a transport as the option errors name it ("<nil>" for none).
std::string TypeName(const base::http::RoundTripperPtr& rt) {
  // Answered here because the dereference below needs an object.
  if (!rt) return "<nil>";
  const auto& obj = *rt;
  // typeid on a reference to a polymorphic object gives the dynamic type, so the text names the
  // concrete transport, not the RoundTripper interface.
  const char* mangled = typeid(obj).name();
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : mangled;
  // __cxa_demangle hands over a malloc'ed buffer; out has its copy by now, and freeing null after
  // a failure does nothing.
  std::free(name);
  return out;
}

// Null when there is no transport or it is of another type. The result shares the client's object,
// so changes made through it reach the client.
std::shared_ptr<base::http::Transport> StandardTransport(const base::http::Client& c) {
  return std::dynamic_pointer_cast<base::http::Transport>(c.transport);
}

}  // namespace

Opt WithHost(std::string host) {
  return [host = std::move(host)](Client& c) -> base::Error {
    auto u = ParseHostURL(host);
    if (!u) return u.error();
    // Assigned only after the parse succeeded, and before ConfigureTransport, which reads proto
    // and addr from the client.
    c.host = host;
    c.proto = u->Scheme;
    c.addr = u->Host;
    c.basePath = u->Path;
    if (auto t = StandardTransport(c.client)) return connections::sockets::ConfigureTransport(*t, c.proto, c.addr);
    return base::Errorf("cannot apply host to transport: {}", TypeName(c.client.transport));
  };
}

Opt WithVersion(std::string version) {
  return [version = std::move(version)](Client& c) -> base::Error {
    std::string v = version;
    // One leading "v" is dropped: "v1.41" and "1.41" both set 1.41, while "" and "v" change
    // nothing, manualOverride included.
    if (!v.empty() && v.front() == 'v') v.erase(0, 1);
    if (!v.empty()) {
      c.setVersion(std::move(v));
      c.manualOverride = true;
    }
    return base::Error();
  };
}

Opt WithTimeout(base::Duration timeout) {
  return [timeout](Client& c) -> base::Error {
    c.client.timeout = timeout;
    return base::Error();
  };
}

Opt WithHTTPHeaders(std::map<std::string, std::string> headers) {
  return [headers = std::move(headers)](Client& c) -> base::Error {
    c.customHTTPHeaders = headers;
    return base::Error();
  };
}

Opt WithHTTPClient(std::shared_ptr<base::http::Client> client) {
  return [client = std::move(client)](Client& c) -> base::Error {
    // The copy still points to the caller's transport, so a later WithHost or WithDialContext
    // alters that shared one. Null keeps the present client.
    if (client) c.client = *client;
    return base::Error();
  };
}

Opt WithDialContext(base::net::Dialer dial) {
  return [dial = std::move(dial)](Client& c) -> base::Error {
    auto t = StandardTransport(c.client);
    if (!t) return base::Errorf("cannot apply dialer to transport: {}", TypeName(c.client.transport));
    // Read, change and write back, so the transport's other options survive.
    base::http::TransportOptions o = t->options();
    o.dial = dial;
    t->SetOptions(std::move(o));
    return base::Error();
  };
}

Opt WithAPIVersionNegotiation() {
  return [](Client& c) -> base::Error {
    c.negotiateVersion = true;
    return base::Error();
  };
}

}  // namespace engine::client
