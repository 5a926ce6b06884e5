/*
 * Keeps reference counts on raw pointers and builds shared ownership on top of them: an owned
 * Pointer gives back one reference through releaseNSObject when its last copy goes, and an array
 * retains what it is given until it is destroyed. A separate table under one mutex maps numbers to
 * values, so a callback can carry a plain number and look the value up later.
 */
#include "vmbinding/internal/objc/objc.h"

#include <mutex>
#include <unordered_map>

#include <cctype>

#include "base/crypto.h"

namespace vz::objc {

void retainNSObject(void* obj) {
  if (obj) static_cast<Object*>(obj)->refs.fetch_add(1, std::memory_order_relaxed);
}

bool tryRetainNSObject(void* obj) {
  if (!obj) return false;
  auto& refs = static_cast<Object*>(obj)->refs;
  long n = refs.load(std::memory_order_relaxed);
  // A failed exchange reloads n, so the count is tested again before each retry. Raising it from 0
  // to 1 would revive an object whose deletion has already begun.
  while (n > 0) {
    if (refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void releaseNSObject(void* obj) {
  if (!obj) return;
  auto* o = static_cast<Object*>(obj);
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

Pointer Pointer::Owned(void* raw) {
  Pointer p;
  // A null raw pointer still gets this deleter; releaseNSObject ignores null.
  p.raw_ = std::shared_ptr<void>(raw, [](void* r) { releaseNSObject(r); });
  p.owned_ = raw != nullptr;
  return p;
}

Pointer Pointer::Unowned(void* raw) {
  Pointer p;
  p.raw_ = std::shared_ptr<void>(raw, [](void*) {});
  return p;
}

namespace {

class NSMutableArray : public Object {
 public:
  const char* ClassName() const override { return "NSMutableArray"; }
  ~NSMutableArray() override {
    for (void* o : items) releaseNSObject(o);
  }
  std::vector<void*> items;  // each retained
};

}  // namespace

void* makeNSMutableArray(uint64_t capacity) {
  auto* a = new NSMutableArray;
  a->items.reserve(capacity);
  return a;
}

void addNSMutableArrayVal(void* array, void* obj) {
  // One retain per entry: an object added twice is released twice by the array's destructor, and a
  // null entry is skipped by both.
  retainNSObject(obj);
  static_cast<NSMutableArray*>(array)->items.push_back(obj);
}

uint64_t getNSArrayCount(void* array) { return array ? static_cast<NSMutableArray*>(array)->items.size() : 0; }

void* getNSArrayItem(void* array, uint64_t index) { return static_cast<NSMutableArray*>(array)->items.at(index); }

Pointer ConvertToNSMutableArray(const std::vector<const NSObject*>& items) {
  void* arr = makeNSMutableArray(items.size());
  for (const NSObject* o : items) addNSMutableArrayVal(arr, Ptr(o));
  // The array's initial reference passes to the Pointer, so nothing is retained here.
  return Pointer::Owned(arr);
}

std::vector<void*> ToPointerSlice(void* array) {
  std::vector<void*> out;
  uint64_t n = getNSArrayCount(array);
  for (uint64_t i = 0; i < n; i++) out.push_back(getNSArrayItem(array, i));
  return out;
}

std::string getUUID() {
  std::string u = base::NewUUIDv4();
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

namespace {

struct Registry {
  std::mutex mu;  // guards next and values
  Handle next = 1;
  std::unordered_map<Handle, std::any> values;
};

Registry& Handles() {
  static Registry* r = new Registry;  // outlives tasks still running at exit
  return *r;
}

}  // namespace

Handle NewHandle(std::any value) {
  auto& r = Handles();
  std::lock_guard<std::mutex> lk(r.mu);
  // Counting up from 1 keeps 0 from being a handle and a deleted number from reaching a later
  // value.
  Handle h = r.next++;
  r.values.emplace(h, std::move(value));
  return h;
}

std::any HandleValue(Handle h) {
  auto& r = Handles();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.values.find(h);
  // The value is copied while the lock is held, so a concurrent DeleteHandle cannot destroy it
  // midway.
  return it == r.values.end() ? std::any() : it->second;
}

void DeleteHandle(Handle h) {
  auto& r = Handles();
  std::lock_guard<std::mutex> lk(r.mu);
  r.values.erase(h);
}

}  // namespace vz::objc
