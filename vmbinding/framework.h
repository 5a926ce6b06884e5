// The framework side of the binding: flat functions over framework objects
// (raw pointers, integers, NUL-terminated texts, handle addresses), each
// one framework call, as the typed layer of this folder expects them. The
// objects are this folder's own, reference-counted by internal/objc; a
// machine runs on the hypervisor of backend.h.
//
// Functions named new... return an object with one reference the caller
// owns. An error slot is the address of a null pointer that a function may
// fill with a new error object (the caller owns that reference too).
// Configuration functions run on the caller's thread; a configuration is
// built by one task. Machine functions marked "on the queue" run their
// framework call on the machine's dispatch queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vmbinding/osversion.h"

namespace vz::fw {

// Error codes of the framework's own error domain.
inline constexpr const char* kErrorDomain = "VZErrorDomain";
enum ErrorCode : int32_t {
  kErrorInternal = 1,
  kErrorInvalidConfiguration = 2,
  kErrorInvalidState = 3,
  kErrorInvalidArgument = 4,
  kErrorNotSupported = 5,
  kErrorGuestFailure = 6,
};

// Caching and synchronization modes of disk images (the values the typed
// layer passes through).
enum CachingMode : int { kCachingAutomatic = 0, kCachingUncached = 1, kCachingCached = 2 };
enum SyncMode : int { kSyncFull = 1, kSyncFsync = 2, kSyncNone = 3 };

struct FlatNSError {
  std::string domain;
  int32_t code = 0;
  std::string localizedDescription;
  std::string userInfo;  // the description of the user-info dictionary
};

// Errors.
void* newNSError();
bool hasError(void* err);
FlatNSError convertNSError2Flat(void* err);
// A new error object (for the framework side and back ends).
void* makeVZError(int32_t code, std::string description, std::vector<std::pair<std::string, std::string>> user_info = {});

// Availability: true when the running system reaches v. The failure ends
// the process with an "UnhandledAvailabilityException".
bool availableAtLeast(OSVersion v);
[[noreturn]] void raiseAvailabilityException();
std::string dumpProcessinfo();

// Boot loader and configuration.
void* newVZLinuxBootLoader(const char* kernel_path);
void setCommandLineVZLinuxBootLoader(void* loader, const char* text);
void setInitialRamdiskURLVZLinuxBootLoader(void* loader, const char* path);
void* newVZVirtualMachineConfiguration(void* boot_loader, uint32_t cpu_count, uint64_t memory_size);
bool validateVZVirtualMachineConfiguration(void* config, void** error);
uint64_t minimumAllowedMemorySizeVZVirtualMachineConfiguration();
uint64_t maximumAllowedMemorySizeVZVirtualMachineConfiguration();
uint32_t minimumAllowedCPUCountVZVirtualMachineConfiguration();
uint32_t maximumAllowedCPUCountVZVirtualMachineConfiguration();

void setEntropyDevicesVZVirtualMachineConfiguration(void* config, void* array);
void setMemoryBalloonDevicesVZVirtualMachineConfiguration(void* config, void* array);
void setNetworkDevicesVZVirtualMachineConfiguration(void* config, void* array);
void setSerialPortsVZVirtualMachineConfiguration(void* config, void* array);
void setSocketDevicesVZVirtualMachineConfiguration(void* config, void* array);
void setStorageDevicesVZVirtualMachineConfiguration(void* config, void* array);
void setDirectorySharingDevicesVZVirtualMachineConfiguration(void* config, void* array);
void setGraphicsDevicesVZVirtualMachineConfiguration(void* config, void* array);
void setPointingDevicesVZVirtualMachineConfiguration(void* config, void* array);
void setKeyboardsVZVirtualMachineConfiguration(void* config, void* array);
void setAudioDevicesVZVirtualMachineConfiguration(void* config, void* array);
void setConsoleDevicesVZVirtualMachineConfiguration(void* config, void* array);
void setPlatformVZVirtualMachineConfiguration(void* config, void* platform);
void* newVZGenericPlatformConfiguration();
// The configuration's arrays, not retained.
void* networkDevicesVZVirtualMachineConfiguration(void* config);
void* socketDevicesVZVirtualMachineConfiguration(void* config);

// Devices.
void* newVZVirtioEntropyDeviceConfiguration();
void* newVZVirtioTraditionalMemoryBalloonDeviceConfiguration();
void* newVZNATNetworkDeviceAttachment();
void* newVZFileHandleNetworkDeviceAttachment(int fd);
void setMaximumTransmissionUnitVZFileHandleNetworkDeviceAttachment(void* attachment, int mtu);
void* newVZVirtioNetworkDeviceConfiguration(void* attachment);
void setNetworkDevicesVZMACAddress(void* network_device, void* mac);
// nullptr when the text is no MAC address.
void* newVZMACAddress(const char* text);
// Not owned by the caller: retain it to keep it.
void* newRandomLocallyAdministeredVZMACAddress();
std::string getVZMACAddressString(void* mac);
void* newVZFileSerialPortAttachment(const char* path, bool append, void** error);
void* newVZVirtioConsoleDeviceSerialPortConfiguration(void* attachment);
void* newVZDiskImageStorageDeviceAttachment(const char* path, bool read_only, void** error);
void* newVZDiskImageStorageDeviceAttachmentWithCacheAndSyncMode(const char* path, bool read_only, int caching_mode,
                                                                int sync_mode, void** error);
void* newVZVirtioBlockDeviceConfiguration(void* attachment);
void setBlockDeviceIdentifierVZVirtioBlockDeviceConfiguration(void* config, const char* text, void** error);
void* newVZVirtioSocketDeviceConfiguration();

// Machine.
void* newVZVirtualMachineWithDispatchQueue(void* config, void* queue, void* state_handle_addr);
void startWithCompletionHandler(void* machine, void* queue, void* completion_handle_addr);
void startWithOptionsCompletionHandler(void* machine, void* queue, void* options, void* completion_handle_addr);
void pauseWithCompletionHandler(void* machine, void* queue, void* completion_handle_addr);
void resumeWithCompletionHandler(void* machine, void* queue, void* completion_handle_addr);
void stopWithCompletionHandler(void* machine, void* queue, void* completion_handle_addr);
bool requestStopVirtualMachine(void* machine, void* queue, void** error);
bool vmCanStart(void* machine, void* queue);
bool vmCanPause(void* machine, void* queue);
bool vmCanResume(void* machine, void* queue);
bool vmCanRequestStop(void* machine, void* queue);
bool vmCanStop(void* machine, void* queue);

// Socket devices of a machine.
void* VZVirtualMachine_socketDevices(void* machine);
void* newVZVirtioSocketListener(void* accept_handle_addr);
void VZVirtioSocketDevice_setSocketListenerForPort(void* device, void* queue, void* listener, uint32_t port);
void VZVirtioSocketDevice_removeSocketListenerForPort(void* device, void* queue, uint32_t port);
void VZVirtioSocketDevice_connectToPort(void* device, void* queue, uint32_t port, void* connect_handle_addr);
struct FlatSocketConnection {
  uint32_t destinationPort = 0;
  uint32_t sourcePort = 0;
  int fileDescriptor = -1;
};
FlatSocketConnection convertVZVirtioSocketConnection2Flat(void* connection);
void startVirtualMachineWindow(void* machine, double width, double height);

}  // namespace vz::fw

// Entry points of the typed layer that the framework side calls.
namespace vz {
void changeStateOnObserver(int32_t state, void* state_handle_addr);
void virtualMachineCompletionHandler(void* completion_handle_addr, void* error);
bool shouldAcceptNewConnectionHandler(void* accept_handle_addr, void* connection, void* device);
void connectionHandler(void* connection, void* error, void* connect_handle_addr);
}  // namespace vz
