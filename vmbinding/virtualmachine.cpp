/*
 * Drives a framework virtual machine and turns its asynchronous callbacks into blocking calls and
 * a queue of states. State reports reach a shared record through a handle that lives as long as
 * the machine object. Each operation that waits makes a handle of its own, passes its number to
 * the framework and blocks until the completion handler has filled a channel. Those completions
 * must be able to run while the caller blocks, which is why operations may not be called from the
 * machine's own queue.
 */
#include "vmbinding/virtualmachine.h"

#include <cstdint>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "vmbinding/framework.h"
#include "vmbinding/internal/objc/dispatch.h"

namespace vz {

namespace {

constexpr OSVersion k11{11, 0}, k12{12, 0};

// The framework side gets handle numbers where it expects addresses.
void* AddrOf(objc::Handle h) { return reinterpret_cast<void*>(h); }
objc::Handle HandleAt(void* addr) { return reinterpret_cast<objc::Handle>(addr); }

using Completion = std::function<void(base::Error)>;

}  // namespace

std::string String(VirtualMachineState s) {
  // Indexed by the enum's numeric value, so the order must match VirtualMachineState. Values
  // outside 0 to 7, negative ones included, take the numbered form: 8 gives
  // "VirtualMachineState(8)".
  static const char* const names[] = {
      "VirtualMachineStateStopped",  "VirtualMachineStateRunning", "VirtualMachineStatePaused",
      "VirtualMachineStateError",    "VirtualMachineStateStarting", "VirtualMachineStatePausing",
      "VirtualMachineStateResuming", "VirtualMachineStateStopping",
  };
  auto v = static_cast<int32_t>(s);
  if (v >= 0 && v < 8) return names[v];
  return fmt::format("VirtualMachineState({})", v);
}

base::Error FlatError(void* err) {
  if (!fw::hasError(err)) return base::Error();
  fw::FlatNSError f = fw::convertNSError2Flat(err);
  return base::Make<NSError>(f.domain, f.code, f.localizedDescription, f.userInfo);
}

void changeStateOnObserver(int32_t state, void* addr) {
  auto value = objc::HandleValue(HandleAt(addr));
  auto* ms = std::any_cast<std::shared_ptr<machineState>>(&value);
  if (!ms || !*ms) return;  // the typed machine is gone
  // One lock covers both the state and its queue entry, so concurrent reports cannot leave State()
  // disagreeing with the last state queued. Holding it across the send is acceptable because the
  // queue is unbounded and TrySend does not wait.
  std::unique_lock<std::shared_mutex> lk((*ms)->mu);
  (*ms)->state = static_cast<VirtualMachineState>(state);
  (*ms)->stateNotify.TrySend((*ms)->state);
}

void virtualMachineCompletionHandler(void* addr, void* error) {
  // The handle is left in place here; the operation that made it deletes it after receiving the
  // result.
  auto value = objc::HandleValue(HandleAt(addr));
  if (auto* cb = std::any_cast<Completion>(&value)) (*cb)(FlatError(error));
}

base::Result<Ptr<VirtualMachine>> NewVirtualMachine(const Ptr<VirtualMachineConfiguration>& config) {
  if (auto err = macOSAvailable(k11)) return err;
  std::string id = objc::getUUID();
  void* queue = objc::makeDispatchQueue(id);
  auto state = std::make_shared<machineState>();
  // The channel is in place before the handle is handed out, so a report arriving as soon as the
  // framework machine exists finds a complete record.
  state->stateNotify = base::MakeChan<VirtualMachineState>(std::numeric_limits<size_t>::max());
  // The handle stores a shared_ptr to the record, the exact type changeStateOnObserver casts to; a
  // report in progress therefore keeps the record alive by itself.
  objc::Handle h = objc::NewHandle(state);
  void* raw = fw::newVZVirtualMachineWithDispatchQueue(objc::Ptr(config.get()), queue, AddrOf(h));
  return std::make_shared<VirtualMachine>(std::move(id), objc::Pointer::Owned(raw), queue, std::move(state), h);
}

VirtualMachine::VirtualMachine(std::string id, objc::Pointer machine, void* queue, std::shared_ptr<machineState> state,
                               objc::Handle handle)
    : id_(std::move(id)), machine_(std::move(machine)), dispatchQueue_(queue), stateHandle_(std::move(state)), handle_(handle) {}

VirtualMachine::~VirtualMachine() {
  objc::releaseDispatch(dispatchQueue_);
  // Assigning an empty pointer drops the framework machine now, ahead of its state handle, instead
  // of at member destruction.
  machine_ = objc::Pointer();
  objc::DeleteHandle(handle_);
  // The lock keeps the close from falling between a running report's state change and its send.
  std::unique_lock<std::shared_mutex> lk(stateHandle_->mu);
  stateHandle_->stateNotify.Close().Ignore();
}

VirtualMachineState VirtualMachine::State() const {
  std::shared_lock<std::shared_mutex> lk(stateHandle_->mu);
  return stateHandle_->state;
}

base::Chan<VirtualMachineState> VirtualMachine::StateChangedNotify() const {
  std::shared_lock<std::shared_mutex> lk(stateHandle_->mu);
  return stateHandle_->stateNotify;
}

base::Error VirtualMachine::Wait(void (*call)(void*, void*, void*)) {
  auto result = base::MakeChan<base::Error>(1);
  // The callback owns a copy of the channel, and the one-slot buffer lets it finish without
  // waiting for the receiver.
  objc::Handle h = objc::NewHandle(Completion([result](base::Error err) {
    result.TrySend(std::move(err));
    result.Close().Ignore();
  }));
  call(machine_.raw(), dispatchQueue_, AddrOf(h));
  auto err = result.Recv();
  objc::DeleteHandle(h);
  // The test asks whether a value arrived, not whether the operation failed: a success is a
  // present but empty error.
  return err ? *err : base::Error();
}

base::Error VirtualMachine::Start(const std::vector<VirtualMachineStartOption>& opts) {
  virtualMachineStartOptions options;
  for (const auto& opt : opts) {
    // Options run in order and the first failure ends the call before the framework is asked to
    // start anything.
    if (auto err = opt(&options)) return err;
  }
  // The same wait as in Wait, written out because this framework call takes an extra argument that
  // Wait's function pointer type has no place for.
  if (options.macOSVirtualMachineStartOptionsPtr) {
    void* start_options = options.macOSVirtualMachineStartOptionsPtr;
    auto result = base::MakeChan<base::Error>(1);
    objc::Handle h = objc::NewHandle(Completion([result](base::Error err) {
      result.TrySend(std::move(err));
      result.Close().Ignore();
    }));
    fw::startWithOptionsCompletionHandler(machine_.raw(), dispatchQueue_, start_options, AddrOf(h));
    auto err = result.Recv();
    objc::DeleteHandle(h);
    return err ? *err : base::Error();
  }
  return Wait(fw::startWithCompletionHandler);
}

base::Error VirtualMachine::Pause() { return Wait(fw::pauseWithCompletionHandler); }
base::Error VirtualMachine::Resume() { return Wait(fw::resumeWithCompletionHandler); }

base::Error VirtualMachine::Stop() {
  if (auto err = macOSAvailable(k12)) return err;
  return Wait(fw::stopWithCompletionHandler);
}

std::pair<bool, base::Error> VirtualMachine::RequestStop() {
  // The framework gets the address of the slot, so it can put its own error object there.
  void* slot = fw::newNSError();
  bool sent = fw::requestStopVirtualMachine(machine_.raw(), dispatchQueue_, &slot);
  if (auto err = TakeNSError(slot)) return {sent, err};
  return {sent, base::Error()};
}

bool VirtualMachine::CanStart() { return fw::vmCanStart(machine_.raw(), dispatchQueue_); }
bool VirtualMachine::CanPause() { return fw::vmCanPause(machine_.raw(), dispatchQueue_); }
bool VirtualMachine::CanResume() { return fw::vmCanResume(machine_.raw(), dispatchQueue_); }
bool VirtualMachine::CanRequestStop() { return fw::vmCanRequestStop(machine_.raw(), dispatchQueue_); }
bool VirtualMachine::CanStop() {
  // An error from the gate means the system is too old, so the answer is false without asking the
  // framework.
  if (macOSAvailable(k12)) return false;
  return fw::vmCanStop(machine_.raw(), dispatchQueue_);
}

}  // namespace vz
