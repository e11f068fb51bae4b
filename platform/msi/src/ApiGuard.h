// Exported functions never let an exception cross into the caller: the
// guard turns it into the installer's result code.
#pragma once

#include "Database.h"
#include "Msi/Msi.h"

#include <new>

namespace msi {

template <class Fn> unsigned int Guard(Fn &&fn) noexcept {
  try {
    return static_cast<unsigned int>(fn());
  } catch (const DbError &e) {
    return e.code();
  } catch (const std::bad_alloc &) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_FUNCTION_FAILED;
  }
}

} // namespace msi
