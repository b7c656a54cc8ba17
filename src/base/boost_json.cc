// Boost.JSON compiled into the helper: the executable must not need the
// shared library at run time.
#include <boost/json/src.hpp>
