/*
 * Carries guest socket connections from the framework's callbacks to callers that block on
 * channels. A callback is stored under a handle, the handle's number travels through the framework
 * as an opaque address, and the free handler functions turn it back into the callback. Listening
 * keeps one handle until the listener is closed, while a connect uses its handle for a single
 * answer. Both paths wrap the framework's connection in a stream over a duplicated descriptor
 * before passing it on.
 */
#include "vmbinding/socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/net/neterror.h"
#include "base/net/socket.h"
#include "base/task.h"
#include "vmbinding/framework.h"
#include "vmbinding/virtualmachine.h"

namespace vz {

namespace {

using ConnectCallback = std::function<void(void* connection, base::Error err)>;
using AcceptCallback = std::function<void(connResults)>;

void* AddrOf(objc::Handle h) { return reinterpret_cast<void*>(h); }
objc::Handle HandleAt(void* addr) { return reinterpret_cast<objc::Handle>(addr); }

// The typed connection over a duplicate of the framework's descriptor.
connResults MakeConnection(void* connection) {
  fw::FlatSocketConnection f = fw::convertVZVirtioSocketConnection2Flat(connection);
  // The duplicate has a lifetime of its own, so closing the stream leaves the framework's
  // descriptor alone. Close-on-exec is set in the same call, leaving no gap in which a child
  // process could inherit it.
  int fd = ::fcntl(f.fileDescriptor, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {nullptr, base::Make<base::net::SyscallError>("dup", errno)};
  return {std::make_shared<VirtioSocketConnection>(base::net::NewSocketStream(fd), f.destinationPort, f.sourcePort),
          base::Error()};
}

}  // namespace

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

bool shouldAcceptNewConnectionHandler(void* accept_handle_addr, void* connection, void* device) {
  auto value = objc::HandleValue(HandleAt(accept_handle_addr));
  auto* cb = std::any_cast<AcceptCallback>(&value);
  // any_cast gives null unless the handle holds exactly this callback type; the connection is then
  // refused.
  if (!cb) return false;
  // The descriptor is duplicated before the handler returns. If that fails the answer is still
  // true, and the error goes to the accepting caller.
  connResults r = MakeConnection(connection);
  // The framework's queue never waits for a reader: the pair waits in a
  // task of its own while an earlier one is still unclaimed.
  base::Go([cb = *cb, r = std::move(r)] { cb(r); }, "vsock-accept");
  return true;
}

void connectionHandler(void* connection, void* error, void* connect_handle_addr) {
  auto h = HandleAt(connect_handle_addr);
  auto value = objc::HandleValue(h);
  if (auto* cb = std::any_cast<ConnectCallback>(&value)) (*cb)(connection, FlatError(error));
  // A connect gets one answer, so its handle ends here and Connect must not delete it as well.
  objc::DeleteHandle(h);
}

base::Result<Ptr<VirtioSocketListener>> VirtioSocketDevice::Listen(uint32_t port) {
  if (auto err = macOSAvailable({11, 0})) return err;
  auto acceptch = base::MakeChan<connResults>(1);
  objc::Handle h = objc::NewHandle(AcceptCallback([acceptch](connResults r) {
    // A listener closed meanwhile drops the connection.
    if (acceptch.Send(r) && r.conn) r.conn->Close().Ignore();
  }));
  void* raw = fw::newVZVirtioSocketListener(AddrOf(h));
  // shared_from_this keeps the device alive as long as the listener, and needs a device that a
  // shared_ptr already owns.
  auto listener = std::make_shared<VirtioSocketListener>(objc::Pointer::Owned(raw), shared_from_this(), h, port, acceptch);
  fw::VZVirtioSocketDevice_setSocketListenerForPort(ptr(), dispatchQueue(), raw, port);
  return listener;
}

base::Result<Ptr<VirtioSocketConnection>> VirtioSocketListener::AcceptVirtioSocketConnection() {
  auto r = acceptch_.Recv();
  if (!r) return base::net::ErrClosed();
  // A failed duplication fails this call alone; the listener stays open for the next one.
  if (r->err) return r->err;
  return r->conn;
}

base::Result<base::net::StreamPtr> VirtioSocketListener::Accept() {
  auto c = AcceptVirtioSocketConnection();
  if (!c) return c.error();
  return base::net::StreamPtr(*c);
}

base::Error VirtioSocketListener::Close() {
  // The exchange lets one caller through, so the port and the handle are released once even when
  // tasks race to close.
  if (closed_.exchange(true)) return base::Error();
  fw::VZVirtioSocketDevice_removeSocketListenerForPort(vsockDevice_->ptr(), vsockDevice_->dispatchQueue(), port_);
  objc::DeleteHandle(handler_);
  // Closing the channel wakes a blocked receiver and fails a Send still waiting for room, whose
  // callback then closes its connection.
  acceptch_.Close().Ignore();
  return base::Error();
}

base::Result<Ptr<VirtioSocketConnection>> VirtioSocketDevice::Connect(uint32_t port) {
  // Room for one result lets the handler leave it and return without waiting for this task.
  auto result = base::MakeChan<connResults>(1);
  objc::Handle h = objc::NewHandle(ConnectCallback([result](void* conn, base::Error err) {
    connResults r;
    if (err) r.err = err;
    else if (!conn) r.err = base::New("virtio socket: no connection");
    else r = MakeConnection(conn);
    result.TrySend(std::move(r));
    result.Close().Ignore();
  }));
  fw::VZVirtioSocketDevice_connectToPort(ptr(), dispatchQueue(), port, AddrOf(h));
  auto r = result.Recv();
  if (!r) return base::New("virtio socket: no answer");
  if (r->err) return r->err;
  return r->conn;
}

}  // namespace vz
