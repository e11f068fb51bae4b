// The handle table of the API: every object handed out as an MSIHANDLE.
#pragma once

#include "Msi/Msi.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace msi {

class HandleObject {
public:
  virtual ~HandleObject() = default;
};

class HandleTable {
public:
  MSIHANDLE Add(std::shared_ptr<HandleObject> object);
  std::shared_ptr<HandleObject> Find(MSIHANDLE handle);
  template <class T> std::shared_ptr<T> Get(MSIHANDLE handle) {
    return std::dynamic_pointer_cast<T>(Find(handle));
  }
  bool Close(MSIHANDLE handle);
  // Closes every handle; answers how many were open.
  unsigned CloseAll();
  size_t OpenCount();

private:
  std::mutex mutex_;
  std::unordered_map<MSIHANDLE, std::shared_ptr<HandleObject>> objects_;
  MSIHANDLE next_ = 1;
};

HandleTable &Handles();

} // namespace msi
