/*
 * Keeps every live API object in one mutex-guarded map keyed by MSIHANDLE. Add takes numbers from
 * a counter that wraps past zero and skips numbers still in use. Close and CloseAll move objects
 * out of the map, so their destructors run once the lock is released. Handles returns one
 * process-wide table.
 */
#include "Handles.h"

#include <vector>

namespace msi {

MSIHANDLE HandleTable::Add(std::shared_ptr<HandleObject> object) {
  std::lock_guard lock(mutex_);
  for (;;) {
    MSIHANDLE h = next_++;
    if (next_ == 0)
      next_ = 1;
    if (h != 0 && !objects_.count(h)) {
      objects_.emplace(h, std::move(object));
      return h;
    }
  }
}

std::shared_ptr<HandleObject> HandleTable::Find(MSIHANDLE handle) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(handle);
  return it == objects_.end() ? nullptr : it->second;
}

bool HandleTable::Close(MSIHANDLE handle) {
  std::shared_ptr<HandleObject> object; // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = objects_.find(handle);
  if (it == objects_.end())
    return false;
  object = std::move(it->second);
  objects_.erase(it);
  return true;
}

unsigned HandleTable::CloseAll() {
  // The swapped-out objects are destroyed when this local map leaves scope, after the lock above
  // has been released.
  std::unordered_map<MSIHANDLE, std::shared_ptr<HandleObject>> objects;
  {
    std::lock_guard lock(mutex_);
    objects.swap(objects_);
  }
  return static_cast<unsigned>(objects.size());
}

size_t HandleTable::OpenCount() {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

HandleTable &Handles() {
  static HandleTable *table = new HandleTable(); // lives until the process ends
  return *table;
}

} // namespace msi
