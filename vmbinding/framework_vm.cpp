// Framework side: the virtual machine on its dispatch queue, its state, and
// its socket devices. Every state change and completion runs on the
// machine's queue; back-end callbacks are sent there without waiting.
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/liblog.h"
#include "base/task.h"
#include "vmbinding/backend.h"
#include "vmbinding/framework.h"
#include "vmbinding/framework_objects.h"
#include "vmbinding/internal/objc/dispatch.h"

namespace vz::fw {

namespace {

// Runs a virtual machine as a state machine on its dispatch queue and connects it to a hypervisor
// instance. An operation checks the state on the queue, announces a transitional state, calls the
// instance, and finishes in a later block when the back end reports. Back-end callbacks hold only
// a weak link to the machine and compare instance pointers, so a late report from an earlier run
// is ignored. Guest connections travel the same way to the listener registered for their port.
// Results reach the typed layer through the handle addresses it supplied.
enum State : int32_t { kStopped = 0, kRunning = 1, kPaused = 2, kError = 3, kStarting = 4, kPausing = 5, kResuming = 6, kStopping = 7 };

struct VZVirtioSocketListener : objc::Object {
  VZ_CLASS(VZVirtioSocketListener)
  void* accept_handle_addr = nullptr;
};

struct VZVirtioSocketConnection : objc::Object {
  VZ_CLASS(VZVirtioSocketConnection)
  uint32_t destination = 0, source = 0;
  // Owned by this object; -1 means there is none.
  int fd = -1;
  // Dropping the last reference closes the descriptor, which is also how a guest connection that
  // nobody took gets refused.
  ~VZVirtioSocketConnection() override {
    if (fd >= 0) ::close(fd);
  }
};

struct VZVirtioSocketDevice : objc::Object {
  VZ_CLASS(VZVirtioSocketDevice)
  void* machine = nullptr;  // not retained: the machine holds the device
  std::map<uint32_t, Ref> listeners;  // touched on the machine's queue only
};

// The machine, with the observer of its state folded in: every change calls
// the typed layer's entry point with the state handle's address.
// Lets back-end callbacks reach the machine without keeping it alive: a
// machine nobody holds any more is stopped by its destructor.
struct WeakVM {
  std::mutex mu;  // guards vm
  struct VZVirtualMachine* vm = nullptr;
};

struct VZVirtualMachine : objc::Object {
  VZ_CLASS(ObservableVZVirtualMachine)
  std::shared_ptr<WeakVM> weak = std::make_shared<WeakVM>();
  Ref config;
  void* queue = nullptr;  // retained
  void* state_handle_addr = nullptr;
  // Below: touched on the queue only.
  int32_t state = kStopped;
  // Set from a successful Create until the instance ends or fails to start. Shared, so work under
  // way can keep it alive after the machine lets go.
  std::shared_ptr<Instance> instance;
  void* pending_stop = nullptr;  // completion address of a hard stop under way
  Ref socket_devices;            // array of VZVirtioSocketDevice

  ~VZVirtualMachine() override {
    {
      // Clearing the pointer comes first: from here on OnQueue finds no machine and drops late
      // callbacks.
      std::lock_guard<std::mutex> lk(weak->mu);
      weak->vm = nullptr;
    }
    if (instance) {
      // Nobody holds the machine any more: end it rather than leak a guest.
      auto inst = instance;
      // The callback captures inst so that the instance lives until its stop has finished, after
      // this object is gone.
      inst->Stop([inst](base::Error) {});
    }
    objc::releaseDispatch(queue);
  }

  // Stores the state before notifying. The observer is called directly, within the queue block
  // that made the change.
  void SetState(int32_t s) {
    state = s;
    changeStateOnObserver(s, state_handle_addr);
  }
};

// Takes over err and releases it after the handler returns, so the handler only borrows it. A null
// err means success.
void Complete(void* addr, void* err) {
  virtualMachineCompletionHandler(addr, err);
  objc::releaseNSObject(err);
}

// Returns a new error for the caller to pass on; with "pause" the text ends in "cannot pause now."
void* InvalidState(const char* what) {
  return makeVZError(kErrorInvalidState, fmt::format("Invalid virtual machine state transition: cannot {} now.", what));
}

VZVirtualMachine* VM(void* p) { return As<VZVirtualMachine>(p); }

// Runs fn on the machine's queue later, keeping the machine alive until
// then; nothing when the machine is already gone.
void OnQueue(const std::shared_ptr<WeakVM>& weak, std::function<void(VZVirtualMachine*)> fn) {
  VZVirtualMachine* vm;
  {
    // Held across the retain, because the destructor needs the same lock to clear vm and so cannot
    // finish while it is being examined. tryRetainNSObject covers a machine whose last reference
    // is already gone.
    std::lock_guard<std::mutex> lk(weak->mu);
    vm = weak->vm;
    if (!vm || !objc::tryRetainNSObject(vm)) return;
  }
  // The block owns the reference taken above. If it turns out to be the last one, the machine is
  // destroyed here on its queue.
  objc::dispatch_async(vm->queue, [vm, fn = std::move(fn)] {
    fn(vm);
    objc::releaseNSObject(vm);
  });
}

// A guest connection goes to the listener of its port on the first socket
// device; without one it is refused (closed).
void DeliverGuestConnection(const std::shared_ptr<WeakVM>& weak, uint32_t port, uint32_t source, int fd) {
  auto* conn = new VZVirtioSocketConnection;
  conn->destination = port;
  conn->source = source;
  conn->fd = fd;
  // Ties the connection's one reference to the block. Whether the block runs, returns early or is
  // dropped because the machine is gone, the reference is released and, unless someone retained
  // the connection, fd is closed.
  std::shared_ptr<void> owned(conn, [](void* c) { objc::releaseNSObject(c); });
  OnQueue(weak, [owned](VZVirtualMachine* m) {
    auto devices = Items(m->socket_devices);
    if (devices.empty()) return;
    auto* dev = As<VZVirtioSocketDevice>(devices[0]);
    auto* c = static_cast<VZVirtioSocketConnection*>(owned.get());
    auto it = dev->listeners.find(c->destination);
    if (it == dev->listeners.end()) return;
    auto* l = it->second.as<VZVirtioSocketListener>();
    // The answer is not used: the connection survives only if the handler took a reference of its
    // own.
    shouldAcceptNewConnectionHandler(l->accept_handle_addr, c, dev);
  });
}

// Handles an instance's end on the queue. The pointer test skips reports about an instance the
// machine has already replaced or let go.
void Exited(VZVirtualMachine* vm, Instance* inst, bool clean, const std::string& reason) {
  if (vm->instance.get() != inst) return;
  // Cleared before the state change, so an observer never sees a final state with the old instance
  // still attached.
  vm->instance.reset();
  // An unclean exit during a requested stop still counts as stopped; the same exit while running
  // leads to kError and a log entry.
  const bool stopped = clean || vm->state == kStopping;
  // The error state carries no cause: the hypervisor's words go to the log.
  if (!stopped) base::LibraryLog(base::LogLevel::Warn, "The virtual machine ended unexpectedly", {{"reason", reason}});
  vm->SetState(stopped ? kStopped : kError);
}

}  // namespace

std::shared_ptr<Hypervisor> NewQEMUHypervisor();

namespace {
struct HypervisorSlot {
  std::mutex mu;  // guards h
  std::shared_ptr<Hypervisor> h;
};
HypervisorSlot& Slot() {
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed
  // at process exit.
  static HypervisorSlot* s = new HypervisorSlot;
  return *s;
}
}  // namespace

// Creates the QEMU back end on first use. The caller gets a shared reference, so a later
// SetHypervisor cannot destroy the back end in its hands.
std::shared_ptr<Hypervisor> CurrentHypervisor() {
  auto& s = Slot();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.h) s.h = NewQEMUHypervisor();
  return s.h;
}

// Passing null makes the next CurrentHypervisor call create the QEMU back end again.
void SetHypervisor(std::shared_ptr<Hypervisor> h) {
  auto& s = Slot();
  std::lock_guard<std::mutex> lk(s.mu);
  s.h = std::move(h);
}

// The configuration copy is shallow: replacing a field of the original later has no effect here,
// but objects such as the boot loader are shared, so changes inside them are still seen at the
// next start.
void* newVZVirtualMachineWithDispatchQueue(void* config, void* queue, void* state_handle_addr) {
  auto* vm = new VZVirtualMachine;
  // The machine keeps its own copy of the configuration.
  auto* copy = new VZVirtualMachineConfiguration(*As<VZVirtualMachineConfiguration>(config));
  vm->config = Ref(copy);
  objc::releaseNSObject(copy);
  // Matches the releaseDispatch in the destructor.
  objc::retainDispatch(queue);
  vm->queue = queue;
  vm->state_handle_addr = state_handle_addr;
  // Needs no lock, because no callback can know the machine yet.
  vm->weak->vm = vm;
  void* devices = objc::makeNSMutableArray(1);
  // Makes one runtime device for each configured one, so a configuration without socket devices
  // gives an empty array.
  for (size_t i = 0; i < Items(copy->socket).size(); i++) {
    auto* d = new VZVirtioSocketDevice;
    d->machine = vm;
    objc::addNSMutableArrayVal(devices, d);
    objc::releaseNSObject(d);
  }
  vm->socket_devices = Ref(devices);
  objc::releaseNSObject(devices);
  return vm;
}

namespace {

// Must run on the queue. Starting is allowed from kStopped and from kError, so a failed machine
// can be tried again; the plan is built afresh each time.
void DoStart(VZVirtualMachine* vm, void* addr) {
  if (vm->state != kStopped && vm->state != kError) return Complete(addr, InvalidState("start"));
  MachinePlan plan = PlanOf(*vm->config.as<VZVirtualMachineConfiguration>());
  Events events;
  // The instance does not exist yet when the callback is made; it is found
  // through the machine on the queue.
  auto holder = std::make_shared<Instance*>(nullptr);
  std::shared_ptr<WeakVM> weak = vm->weak;
  // Only the block on the queue reads *holder, so an exit reported early is not compared before
  // the pointer is filled in below.
  events.exited = [weak, holder](bool clean, std::string reason) {
    OnQueue(weak, [holder, clean, reason = std::move(reason)](VZVirtualMachine* m) { Exited(m, *holder, clean, reason); });
  };
  events.guest_connected = [weak](uint32_t port, uint32_t source, int fd) {
    DeliverGuestConnection(weak, port, source, fd);
  };
  auto inst = CurrentHypervisor()->Create(plan, events);
  // The state has not changed yet, so a failed Create leaves the machine as it was and the
  // observer hears nothing.
  if (!inst) {
    return Complete(addr, makeVZError(kErrorInternal, fmt::format("The virtual machine failed to start. {}", inst.error().Message())));
  }
  vm->instance = std::shared_ptr<Instance>(std::move(*inst));
  *holder = vm->instance.get();
  vm->SetState(kStarting);
  // Kept only to compare identities later; the callback never dereferences it.
  Instance* started = vm->instance.get();
  vm->instance->Start([weak, addr, started](base::Error err) {
    OnQueue(weak, [addr, started, err](VZVirtualMachine* m) {
      if (m->instance.get() != started) {
        // It ended before it was up.
        return Complete(addr, makeVZError(kErrorGuestFailure, "The virtual machine stopped unexpectedly."));
      }
      if (err) {
        m->instance.reset();
        m->SetState(kError);
        return Complete(addr, makeVZError(kErrorInternal, fmt::format("The virtual machine failed to start. {}", err.Message())));
      }
      // A stop may have moved the state to kStopping meanwhile, and that must not be overwritten
      // with kRunning.
      if (m->state == kStarting) m->SetState(kRunning);
      Complete(addr, nullptr);
    });
  });
}

using Op = void (Instance::*)(std::function<void(base::Error)>);

// Shared by pause and resume. Pausing goes from kRunning (1) through kPausing (5) to kPaused (2);
// if the back end reports an error, the state returns to 1 and the error goes to the completion.
void DoTransition(VZVirtualMachine* vm, void* addr, int32_t from, int32_t during, int32_t to, Op op, const char* what) {
  if (vm->state != from || !vm->instance) return Complete(addr, InvalidState(what));
  vm->SetState(during);
  Instance* inst = vm->instance.get();
  std::shared_ptr<WeakVM> weak = vm->weak;
  (inst->*op)([weak, addr, inst, from, during, to](base::Error err) {
    OnQueue(weak, [=](VZVirtualMachine* m) {
      // The instance ended while the operation was under way. The state was settled then, so only
      // the completion remains to be called.
      if (m->instance.get() != inst) return Complete(addr, makeVZError(kErrorGuestFailure, "The virtual machine stopped."));
      // Leaves the state alone if something else, such as a hard stop, has changed it since.
      if (m->state == during) m->SetState(err ? from : to);
      Complete(addr, err ? makeVZError(kErrorInternal, err.Message()) : nullptr);
    });
  });
}

// Leaves out kStopping, so a second stop during the first gets an invalid-state error.
bool CanStop(int32_t s) { return s == kStarting || s == kRunning || s == kPaused || s == kPausing || s == kResuming; }

}  // namespace

// Returns once the start has been set going, not when the guest is up. The outcome arrives through
// addr, possibly before this returns when the start is refused at once.
void startWithCompletionHandler(void* machine, void* queue, void* addr) {
  objc::dispatch_sync(queue, [&] { DoStart(VM(machine), addr); });
}

void startWithOptionsCompletionHandler(void* machine, void* queue, void* options, void* addr) {
  if (!availableAtLeast({13, 0})) raiseAvailabilityException();
  objc::dispatch_sync(queue, [&] { DoStart(VM(machine), addr); });
}

void pauseWithCompletionHandler(void* machine, void* queue, void* addr) {
  objc::dispatch_sync(queue, [&] { DoTransition(VM(machine), addr, kRunning, kPausing, kPaused, &Instance::Pause, "pause"); });
}

void resumeWithCompletionHandler(void* machine, void* queue, void* addr) {
  objc::dispatch_sync(queue, [&] { DoTransition(VM(machine), addr, kPaused, kResuming, kRunning, &Instance::Resume, "resume"); });
}

// A hard stop, also allowed while starting, pausing or resuming. Completion reports the back end's
// answer, whereas the change to kStopped comes from Exited when the instance reports its end.
void stopWithCompletionHandler(void* machine, void* queue, void* addr) {
  if (!availableAtLeast({12, 0})) raiseAvailabilityException();
  objc::dispatch_sync(queue, [&] {
    auto* vm = VM(machine);
    if (!CanStop(vm->state) || !vm->instance) return Complete(addr, InvalidState("stop"));
    vm->SetState(kStopping);
    // Captured by the callback as well, so the instance stays alive even if Exited drops the
    // machine's reference first.
    std::shared_ptr<Instance> inst = vm->instance;
    std::shared_ptr<WeakVM> weak = vm->weak;
    inst->Stop([weak, addr, inst](base::Error err) {
      OnQueue(weak, [addr, err](VZVirtualMachine* m) { Complete(addr, err ? makeVZError(kErrorInternal, err.Message()) : nullptr); });
    });
  });
}

// Asks the guest to shut down and leaves the state alone; a later exit report changes it. True
// means the request was sent, not that the guest obeyed. The error slot is written only on failure
// and must not be null.
bool requestStopVirtualMachine(void* machine, void* queue, void** error) {
  bool sent = false;
  objc::dispatch_sync(queue, [&] {
    auto* vm = VM(machine);
    if (vm->state != kRunning || !vm->instance) {
      *error = InvalidState("request a stop");
      return;
    }
    if (auto err = vm->instance->RequestStop()) {
      *error = makeVZError(kErrorInternal, err.Message());
      return;
    }
    sent = true;
  });
  return sent;
}

namespace {
// Reads the state on the queue, where it is changed. The answer may be outdated on return, so the
// operations check again themselves.
bool Ask(void* machine, void* queue, bool (*pred)(int32_t)) {
  bool out = false;
  objc::dispatch_sync(queue, [&] { out = pred(VM(machine)->state); });
  return out;
}
}  // namespace

// These conditions repeat the state checks in the operations; change both together.
bool vmCanStart(void* m, void* q) { return Ask(m, q, [](int32_t s) { return s == kStopped || s == kError; }); }
bool vmCanPause(void* m, void* q) { return Ask(m, q, [](int32_t s) { return s == kRunning; }); }
bool vmCanResume(void* m, void* q) { return Ask(m, q, [](int32_t s) { return s == kPaused; }); }
bool vmCanRequestStop(void* m, void* q) { return Ask(m, q, [](int32_t s) { return s == kRunning; }); }
bool vmCanStop(void* m, void* q) {
  if (!availableAtLeast({12, 0})) raiseAvailabilityException();
  return Ask(m, q, CanStop);
}

// Socket devices.

void* VZVirtualMachine_socketDevices(void* machine) { return VM(machine)->socket_devices.get(); }

void* newVZVirtioSocketListener(void* accept_handle_addr) {
  auto* l = new VZVirtioSocketListener;
  l->accept_handle_addr = accept_handle_addr;
  return l;
}

// Replaces an earlier listener on the same port. The map holds its own reference, so the caller
// may release the listener.
void VZVirtioSocketDevice_setSocketListenerForPort(void* device, void* queue, void* listener, uint32_t port) {
  objc::dispatch_sync(queue, [&] { As<VZVirtioSocketDevice>(device)->listeners[port] = Ref(listener); });
}

// Does nothing when the port has no listener.
void VZVirtioSocketDevice_removeSocketListenerForPort(void* device, void* queue, uint32_t port) {
  objc::dispatch_sync(queue, [&] { As<VZVirtioSocketDevice>(device)->listeners.erase(port); });
}

// Returns at once; the result comes through connectionHandler with either a connection or an
// error.
void VZVirtioSocketDevice_connectToPort(void* device, void* queue, uint32_t port, void* addr) {
  objc::dispatch_async(queue, [device, addr, port] {
    auto* vm = VM(As<VZVirtioSocketDevice>(device)->machine);
    // Copied on the queue so that the background task has an instance to talk to even if the
    // machine drops it meanwhile.
    std::shared_ptr<Instance> inst = vm->instance;
    auto fail = [addr](std::string why) {
      void* err = makeVZError(kErrorNotSupported, std::move(why));
      connectionHandler(nullptr, err, addr);
      objc::releaseNSObject(err);
    };
    if (!inst) return fail(fmt::format("Connecting to port {} failed: the virtual machine is not running.", port));
    // The back end may wait for the guest: not on the machine's queue.
    std::shared_ptr<WeakVM> weak = vm->weak;
    base::Go([inst, weak, addr, port, fail] {
      auto fd = inst->ConnectToGuest(port);
      // Returns to the queue only so that the handler runs there; the machine itself is not
      // needed.
      OnQueue(weak, [fd, addr, port, fail](VZVirtualMachine*) {
        if (!fd) return fail(fmt::format("Connecting to port {} failed: {}", port, fd.error().Message()));
        auto* conn = new VZVirtioSocketConnection;
        conn->destination = port;
        // A fixed number; ConnectToGuest's result supplies only the descriptor.
        conn->source = 1024;
        conn->fd = *fd;
        connectionHandler(conn, nullptr, addr);
        // The handler must have retained the connection to keep it; otherwise this closes the
        // descriptor.
        objc::releaseNSObject(conn);
      });
    });
  });
}

// Hands out the descriptor number without duplicating it, so it is valid only while the connection
// object lives.
FlatSocketConnection convertVZVirtioSocketConnection2Flat(void* connection) {
  auto* c = As<VZVirtioSocketConnection>(connection);
  return {.destinationPort = c->destination, .sourcePort = c->source, .fileDescriptor = c->fd};
}

void startVirtualMachineWindow(void*, double, double) { raiseAvailabilityException(); }

}  // namespace vz::fw
