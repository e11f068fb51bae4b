/*
 * Turns an error kind into a short English phrase. A status's text is its detail when one is set,
 * and that phrase otherwise.
 */
#include "Setuphost/Status.h"

namespace setuphost {

const char *ErrorKindText(EError kind) {
  switch (kind) {
  case EError::None:
    return "no error";
  case EError::FileNotFound:
    return "the file does not exist";
  case EError::PathNotFound:
    return "the folder does not exist";
  case EError::NoKey:
    return "the registry key does not exist";
  case EError::NoValue:
    return "the registry value does not exist";
  case EError::AccessDenied:
    return "access is denied";
  case EError::InvalidName:
    return "the name is not a valid path on this machine";
  case EError::AlreadyExists:
    return "the name exists already";
  case EError::Busy:
    return "another running process holds it";
  case EError::NotEmpty:
    return "the folder is not empty";
  case EError::DiskFull:
    return "the disk is full";
  case EError::TooLarge:
    return "too large";
  case EError::WrongType:
    return "of another type";
  case EError::Damaged:
    return "damaged or of an unknown format";
  case EError::Unsupported:
    return "not supported on this system";
  // Failed, and any value outside the listed cases, fall through to the generic "failed" after the
  // switch.
  case EError::Failed:
    break;
  }
  return "failed";
}

std::string TStatus::Text() const {
  // An empty detail counts as no detail, and the kind's phrase, such as "access is denied", is
  // used instead.
  return Detail_.empty() ? std::string(ErrorKindText(Kind_)) : Detail_;
}

} // namespace setuphost
