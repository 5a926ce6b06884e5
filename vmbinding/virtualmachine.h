// The virtual machine of the binding, on a serial dispatch queue of its
// own. States come as the framework reports them, in order, on the queue
// that StateChangedNotify returns; the queue never holds a reporter up and
// is closed when the machine is let go, so a reader's loop ends then.
//
//   auto vm = vz::NewVirtualMachine(config);
//   auto states = (*vm)->StateChangedNotify();
//   if (auto err = (*vm)->Start()) ...          // waits for the framework
//   while (auto s = states.Recv()) log(s->String());
//
// Several tasks may use one machine at once; no operation may be called
// from the machine's own queue (a completion or state callback).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "vmbinding/configuration.h"

namespace vz {

enum class VirtualMachineState : int32_t {
  Stopped = 0,
  Running = 1,
  Paused = 2,
  Error = 3,
  Starting = 4,
  Pausing = 5,
  Resuming = 6,
  Stopping = 7,
};
// "VirtualMachineStateRunning", or "VirtualMachineState(<n>)" for other values.
std::string String(VirtualMachineState s);

struct virtualMachineStartOptions {
  void* macOSVirtualMachineStartOptionsPtr = nullptr;
};
using VirtualMachineStartOption = std::function<base::Error(virtualMachineStartOptions*)>;

class VirtioSocketDevice;

// The machine's state record, shared with the framework's callbacks
// through a handle.
struct machineState {
  mutable std::shared_mutex mu;  // guards state; stateNotify's handle never changes
  VirtualMachineState state = VirtualMachineState::Stopped;
  // Unbounded: appending never waits for a reader.
  base::Chan<VirtualMachineState> stateNotify;
};

class VirtualMachine {
 public:
  VirtualMachine(std::string id, objc::Pointer machine, void* queue, std::shared_ptr<machineState> state, objc::Handle handle);
  // The release: the dispatch queue, the framework machine, then the state
  // handle; the state queue is closed.
  ~VirtualMachine();
  VirtualMachine(const VirtualMachine&) = delete;
  VirtualMachine& operator=(const VirtualMachine&) = delete;

  const std::string& id() const { return id_; }
  // The last reported state; Stopped until the first report.
  VirtualMachineState State() const;
  // The receive end of the state queue; it ends once the machine is let go.
  base::Chan<VirtualMachineState> StateChangedNotify() const;

  // Each waits for the framework's completion, with no time limit; a
  // framework failure comes back as an NSError.
  [[nodiscard]] base::Error Start(const std::vector<VirtualMachineStartOption>& opts = {});
  [[nodiscard]] base::Error Pause();
  [[nodiscard]] base::Error Resume();
  // Gate 12: the hard stop.
  [[nodiscard]] base::Error Stop();
  // Presses the guest's power button: (whether the request went out, error).
  std::pair<bool, base::Error> RequestStop();

  bool CanStart();
  bool CanPause();
  bool CanResume();
  bool CanRequestStop();
  // False below gate 12.
  bool CanStop();

  // Socket devices, wrapped without ownership.
  std::vector<Ptr<VirtioSocketDevice>> SocketDevices();
  // Gate 12. There is no window to show: fails as the platform does.
  [[nodiscard]] base::Error StartGraphicApplication(double width, double height);

  void* ptr() const { return machine_.raw(); }
  void* dispatchQueue() const { return dispatchQueue_; }

 private:
  base::Error Wait(void (*call)(void*, void*, void*));

  std::string id_;
  objc::Pointer machine_;
  void* dispatchQueue_;
  std::shared_ptr<machineState> stateHandle_;
  objc::Handle handle_;
};

// Gate 11. The configuration should have passed Validate.
[[nodiscard]] base::Result<Ptr<VirtualMachine>> NewVirtualMachine(const Ptr<VirtualMachineConfiguration>& config);

// The flattened form of a framework error object, without giving back its
// reference; success for none.
base::Error FlatError(void* err);

}  // namespace vz
