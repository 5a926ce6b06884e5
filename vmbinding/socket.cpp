#include "vmbinding/socket.h"

#include <fmt/format.h>

#include "vmbinding/framework.h"
#include "vmbinding/virtualmachine.h"

namespace vz {

std::string VirtioSocketListenerAddr::String() const { return fmt::format("{}:{}", CID, Port); }

std::vector<Ptr<VirtioSocketDevice>> VirtualMachine::SocketDevices() {
  std::vector<Ptr<VirtioSocketDevice>> out;
  for (void* p : objc::ToPointerSlice(fw::VZVirtualMachine_socketDevices(ptr())))
    out.push_back(std::make_shared<VirtioSocketDevice>(dispatchQueue(), p));
  return out;
}

base::Error VirtualMachine::StartGraphicApplication(double width, double height) {
  if (auto err = macOSAvailable({12, 0})) return err;
  fw::startVirtualMachineWindow(ptr(), width, height);
  return base::Error();
}

}  // namespace vz

namespace vz {

namespace {
using ConnectCallback = std::function<void(void* connection, base::Error err)>;
}

bool shouldAcceptNewConnectionHandler(void* accept_handle_addr, void* connection, void* device) {
  // No back end delivers guest connections (see socket.h).
  return false;
}

void connectionHandler(void* connection, void* error, void* connect_handle_addr) {
  auto h = reinterpret_cast<objc::Handle>(connect_handle_addr);
  auto value = objc::HandleValue(h);
  if (auto* cb = std::any_cast<ConnectCallback>(&value)) (*cb)(connection, FlatError(error));
  objc::DeleteHandle(h);
}

base::Error VirtioSocketDevice::Connect(uint32_t port) {
  auto result = base::MakeChan<base::Error>(1);
  objc::Handle h = objc::NewHandle(ConnectCallback([result](void* conn, base::Error err) {
    if (!err && !conn) err = base::New("virtio socket: no connection");
    result.TrySend(std::move(err));
    result.Close().Ignore();
  }));
  fw::VZVirtioSocketDevice_connectToPort(ptr(), dispatchQueue(), port, reinterpret_cast<void*>(h));
  auto err = result.Recv();
  return err ? *err : base::Error();
}

}  // namespace vz
