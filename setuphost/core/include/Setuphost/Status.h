// The status of an operation at the boundaries of the engine's layers: the
// machine interfaces (files, registry, facts), the installer query and the
// archive library answer with a TStatus, or with a TResult that carries a
// value or a status. A status is ok or names one error kind and says in
// words what went wrong.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace setuphost {

enum class EError {
  None,
  FileNotFound,  // the file (or the last component) does not exist
  PathNotFound,  // a folder on the way does not exist
  NoKey,         // the registry key does not exist
  NoValue,       // the registry value does not exist
  AccessDenied,  // exists but may not be used so (read-only, a folder where a file belongs, a pipe)
  InvalidName,   // the path cannot be mapped: malformed, unknown drive, escapes its drive
  AlreadyExists, // something already has the name
  Busy,          // held by another running process
  NotEmpty,      // a folder that still has entries
  DiskFull,
  TooLarge,    // more than the caller allows to read
  WrongType,   // a value or file of another kind than asked for
  Damaged,     // a store or file whose content cannot be read (damaged database, bad format)
  Unsupported, // the machine has no such thing (a function missing on this system)
  Failed,      // anything else
};

// The words of an error kind ("the file does not exist").
const char *ErrorKindText(EError kind);

class TStatus {
public:
  TStatus() = default;
  TStatus(EError kind, std::string detail) : Kind_(kind), Detail_(std::move(detail)) {}

  static TStatus Success() { return TStatus(); }

  bool Ok() const { return Kind_ == EError::None; }
  explicit operator bool() const { return Ok(); }
  EError Kind() const { return Kind_; }
  const std::string &Detail() const { return Detail_; }
  // What went wrong, for messages: the detail, else the kind's words.
  std::string Text() const;

private:
  EError Kind_ = EError::None;
  std::string Detail_;
};

// A value or the status of the failure that kept it from being made.
template <typename T> class TResult {
public:
  TResult(T value) : Value_(std::move(value)) {}
  TResult(TStatus status) : Status_(std::move(status)) {
    if (Status_.Ok())
      Status_ = TStatus(EError::Failed, "no value");
  }
  TResult(EError kind, std::string detail) : TResult(TStatus(kind, std::move(detail))) {}

  bool Ok() const { return Value_.has_value(); }
  explicit operator bool() const { return Ok(); }
  const TStatus &Status() const { return Status_; }
  EError Kind() const { return Status_.Kind(); }

  const T &operator*() const & { return *Value_; }
  T &operator*() & { return *Value_; }
  T &&operator*() && { return std::move(*Value_); }
  const T *operator->() const { return &*Value_; }
  T *operator->() { return &*Value_; }
  template <typename U> T ValueOr(U &&fallback) const & {
    return Value_ ? *Value_ : static_cast<T>(std::forward<U>(fallback));
  }
  // The value as an optional (empty on failure).
  std::optional<T> Optional() && { return std::move(Value_); }

private:
  std::optional<T> Value_;
  TStatus Status_;
};

} // namespace setuphost
