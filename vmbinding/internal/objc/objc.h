// The object runtime under the VM binding: reference-counted framework
// objects (retainNSObject / releaseNSObject), the typed layer's owning
// Pointer, the NSObject interface every wrapper offers, framework arrays,
// and the handle registry through which the framework side calls back into
// the typed layer without ever holding a typed object.
//
//   objc::Pointer p = objc::Pointer::Owned(newSomething());   // released once, by the last copy
//   auto arr = objc::ConvertToNSMutableArray({&wrapper1, &wrapper2});
//
// Framework objects count their references atomically, so they may be
// retained and released from any thread. The handle registry is shared by
// every task and dispatch queue.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vz::objc {

// Base of every framework object. Made with one reference, owned by the
// maker's caller; deleted when the last reference is given back.
class Object {
 public:
  Object() = default;
  // A copy is a new object: one reference, the copier's.
  Object(const Object&) : refs(1) {}
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;
  virtual const char* ClassName() const = 0;
  std::atomic<long> refs{1};
};

void retainNSObject(void* obj);
// Takes a reference unless the object is already being deleted.
bool tryRetainNSObject(void* obj);
void releaseNSObject(void* obj);

// One reference to a framework object, shared by copies and given back when
// the last copy goes. Unowned pointers (objects a framework getter handed
// out) give nothing back. Safe to copy across tasks.
class Pointer {
 public:
  Pointer() = default;
  static Pointer Owned(void* raw);
  static Pointer Unowned(void* raw);
  void* raw() const { return raw_.get(); }
  bool owned() const { return owned_; }

 private:
  std::shared_ptr<void> raw_;
  bool owned_ = false;
};

// Every wrapper yields its raw framework pointer (nullptr when empty).
class NSObject {
 public:
  virtual ~NSObject() = default;
  virtual void* ptr() const = 0;
};

// The raw pointer of any wrapper; nullptr for none.
inline void* Ptr(const NSObject* o) { return o ? o->ptr() : nullptr; }

// Framework arrays.
void* makeNSMutableArray(uint64_t capacity);
void addNSMutableArrayVal(void* array, void* obj);
uint64_t getNSArrayCount(void* array);
void* getNSArrayItem(void* array, uint64_t index);

// An owned mutable array holding the wrappers' objects in list order.
Pointer ConvertToNSMutableArray(const std::vector<const NSObject*>& items);
// The raw items of a framework array, not retained.
std::vector<void*> ToPointerSlice(void* array);

// The text form of a fresh random UUID, upper-case as the platform writes it.
std::string getUUID();

// Handles: numbers the framework side passes back to the typed layer.
using Handle = uintptr_t;
Handle NewHandle(std::any value);
// The value under h, or an empty any once h is deleted.
std::any HandleValue(Handle h);
void DeleteHandle(Handle h);

}  // namespace vz::objc
