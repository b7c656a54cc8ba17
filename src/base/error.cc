// The single conversion of operating-system error numbers into text.
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

Error system_error(int errnum) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return Error(text);
}

Error last_system_error() { return system_error(errno); }

}  // namespace base
