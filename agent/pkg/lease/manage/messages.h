// The messages of the lease manager's actors. Each is an immutable value
// with its log name (kMessageName) and, where logs show it, a text form
// (String) or a field-by-field text (Fields) that never prints a context,
// an SSH client, a VM, a key or a token. The failure messages are also
// errors: their text is the carried error's and base::As / base::IsKind
// find what they carry, through the message and through any wrapping.
//
//   ctx.Send(ctx.Self(), manage::EndpointFound{{start, took}, zone});
//   if (auto* f = ctx.Message().As<manage::DiscoveryFailed>()) ...
//   base::Error err = ctx.Message().AsError();   // DiscoveryFailed as an error
//   if (base::As<token::PermanentAuthorizationError>(err)) ...
//
// Thread-safety: plain values, never changed once sent; any task may read them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/lease/lease.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/handler.h"

namespace rvsdk::ssh {
class Client;
}
namespace agent::vm {
class VM;
}

namespace agent::lease::manage {

// "2026-01-02T10:00:00Z" to the second, in the process's local zone at t
// ("+01:00" when it is not UTC); the zero time prints as year 1.
std::string FormatLocalRFC3339(base::Time t);

// "{id endpoint capability}": an empty capability leaves a blank before "}".
std::string ZoneText(const discovery::Datacenter& dc);

// When the operation whose outcome a message reports began, and how long it
// took. The task running it takes start just before and duration just after.
struct WithTime {
  base::Time start{};
  base::Duration duration{};
  // "%s (took %s)": "2026-01-02T10:00:00Z (took 1.5s)".
  std::string String() const;
};

// The slot's context: the manager's context (its end, deadline and values)
// plus the slot number.
struct CurrentContext : base::Context {
  CurrentContext() = default;
  CurrentContext(base::Context ctx, int idx) : base::Context(std::move(ctx)), index(idx) {}
  int index = 0;
};

// ---- Requests and control

// Asks for the HTTP handler that serves one request; the reply is a
// HandlerReply.
struct HandlerRequest {
  static constexpr std::string_view kMessageName = "manage::HandlerRequest";
  base::Context ctx;  // the request's context, limited to 180 s
  bool diagnosis = false;
  bool internalCall = false;
  std::string Fields() const;  // the flags only
};

// The answer to a HandlerRequest: the handler that serves the request.
struct HandlerReply {
  static constexpr std::string_view kMessageName = "manage::HandlerReply";
  base::http::HandlerPtr handler;
  std::string Fields() const { return "{handler}"; }
};

// Drop the current worker and terminate its lease. Also an error.
class InterruptRequest : public base::ErrorNode {
 public:
  static constexpr std::string_view kMessageName = "manage::InterruptRequest";
  std::string Text() const override { return "user requested termination"; }
};

// Switch the runtime: Type "qxc", "local" or "embedded".
struct RuntimeChanged {
  static constexpr std::string_view kMessageName = "manage::RuntimeChanged";
  std::string Type;
  std::string Name;
  std::string Host;
  std::string Fields() const;  // "{Type:local Name:default Host:unix:///...}"
};

// ---- Lease progress, each sent by a lease actor's task to that actor

// Each carries the discovery or obtain task it comes from: the state that
// started the task takes only that task's answer. A restart keeps the
// mailbox, so the task of an instance that has gone (ended by its Ending,
// "context canceled") must change nothing in the fresh one. 0 is no task.
struct EndpointFound : WithTime {
  static constexpr std::string_view kMessageName = "manage::EndpointFound";
  discovery::Datacenter dc;
  uint64_t attempt = 0;
  std::string String() const;  // "%s, %s": zone, WithTime
};

class DiscoveryFailed : public base::ErrorNode, public WithTime {
 public:
  static constexpr std::string_view kMessageName = "manage::DiscoveryFailed";
  explicit DiscoveryFailed(base::Error e, WithTime t = {}, uint64_t a = 0)
      : WithTime(t), err(std::move(e)), attempt(a) {}
  std::string Text() const override { return err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err}; }
  std::string String() const;  // "%v, %s": error, WithTime
  base::Error err;
  uint64_t attempt = 0;
};

struct Obtained : WithTime {
  static constexpr std::string_view kMessageName = "manage::Obtained";
  lease::Lease lease;
  uint64_t attempt = 0;
  std::string String() const;  // "{id:%v}, %s"
};

class ObtainFailed : public base::ErrorNode, public WithTime {
 public:
  static constexpr std::string_view kMessageName = "manage::ObtainFailed";
  ObtainFailed(base::Error e, WithTime t, discovery::Datacenter zone, uint64_t a = 0)
      : WithTime(t), err(std::move(e)), dc(std::move(zone)), attempt(a) {}
  std::string Text() const override { return err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err}; }
  std::string String() const;  // "%v, %s, %s": error, zone, WithTime
  base::Error err;
  discovery::Datacenter dc;
  uint64_t attempt = 0;
};

// Connected and ConnectionFailed carry the connection attempt they come
// from: the connecting and active states take only their own attempt's, so
// a late answer of one given up on changes nothing. 0 is no attempt.
struct Connected : WithTime {
  static constexpr std::string_view kMessageName = "manage::Connected";
  bool diagnosis = false;
  std::shared_ptr<rvsdk::ssh::Client> sshClient;
  uint64_t attempt = 0;
  std::string String() const;  // "diagnosis:%v, %s"
};

class ConnectionFailed : public base::ErrorNode, public WithTime {
 public:
  static constexpr std::string_view kMessageName = "manage::ConnectionFailed";
  explicit ConnectionFailed(base::Error e, WithTime t = {}, uint64_t a = 0) : WithTime(t), err(std::move(e)), attempt(a) {}
  std::string Text() const override { return err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err}; }
  std::string String() const;  // "%v, %s": error, WithTime
  base::Error err;
  uint64_t attempt = 0;
};

// ---- Activity of an active lease

struct HttpActivityStarted {
  static constexpr std::string_view kMessageName = "manage::HttpActivityStarted";
  std::string id;  // a fresh UUID per request
  bool diagnosis = false;
  bool internal = false;
  std::string method;
  std::string path;
  std::string query;  // raw
  std::string ua;
  base::Time started{};
  // "{(%v) [%s %s %s], started:%s}": diagnosis, method, path, query, started.
  std::string String() const;
};

struct HttpActivityFinished {
  static constexpr std::string_view kMessageName = "manage::HttpActivityFinished";
  std::string id;
  std::string Fields() const;  // "{id:...}"
};

struct PortActivityStarted {
  static constexpr std::string_view kMessageName = "manage::PortActivityStarted";
  int64_t id = 0;  // from the active period's counter, first 1
  int port = 0;
  base::Time started{};
  std::string String() const;  // "{id:%d, %d, started:%s}"
};

struct PortActivityFinished {
  static constexpr std::string_view kMessageName = "manage::PortActivityFinished";
  int64_t id = 0;
  std::string Fields() const;  // "{id:%d}"
};

// A forwarded connection ended with an error; no activity for a receive
// time-out.
class PortActivityFailed : public base::ErrorNode {
 public:
  static constexpr std::string_view kMessageName = "manage::PortActivityFailed";
  static constexpr bool kNotInfluenceReceiveTimeout = true;
  PortActivityFailed(base::Error e, int64_t activity) : err(std::move(e)), id(activity) {}
  std::string Text() const override { return err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err}; }
  base::Error err;
  int64_t id = 0;
};

// From the extender: stop the idle timer; why is "(http:%s %s)" or "(port:%d)".
struct BlockIdle {
  static constexpr std::string_view kMessageName = "manage::BlockIdle";
  std::string why;
  // The active period whose extender sent it (0: any), so that a late one
  // from a period that has been left cannot touch the next worker's timer.
  uint64_t period = 0;
  std::string Fields() const;  // "{why:(http:GET /_ping)}"
};

// From the extender: start the idle timer again.
struct AllowIdle {
  static constexpr std::string_view kMessageName = "manage::AllowIdle";
  uint64_t period = 0;  // as for BlockIdle
  std::string Fields() const { return "{}"; }
};

// The lease actor's own idle timer fired.
struct passivate {
  static constexpr std::string_view kMessageName = "manage::passivate";
  std::string Fields() const { return "{}"; }
};

// ---- Embedded runtime, sent by a task of the embedded actor to that actor

struct embeddedRuntimeReadyRequest {
  static constexpr std::string_view kMessageName = "manage::embeddedRuntimeReadyRequest";
  std::shared_ptr<vm::VM> vm;
  // The boot that sent it: one of an instance that has gone (a restart
  // keeps the mailbox) is not the fresh instance's.
  uint64_t attempt = 0;
  std::string String() const;  // "{vm:ready}" (the VM itself is never printed)
};

struct embeddedRuntimeStoppedRequest {
  static constexpr std::string_view kMessageName = "manage::embeddedRuntimeStoppedRequest";
  uint64_t attempt = 0;  // the boot of the VM that stopped
  std::string Fields() const { return "{}"; }
};

}  // namespace agent::lease::manage
