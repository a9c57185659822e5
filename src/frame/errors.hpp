// The module's internal-fault exception class (derived directly from BaseException).
#pragma once

#include "python.hpp"

namespace lumora::frame {

// Borrowed reference to the class, created once per process; null with an error set on failure.
PyObject* internal_fault_exception();

}  // namespace lumora::frame
