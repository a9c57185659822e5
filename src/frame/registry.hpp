// Declarations of every registered record, derived from the registration table and the list of
// private hooks. Each record is defined in the bindings file of its family.
#pragma once

#include "function.hpp"

namespace lumora::bindings {

#define LUMORA_FUNCTION(name) extern const frame::Function name;
#define LUMORA_CLASS(name) extern const frame::Class name;
#include "private_hooks.inc"
#include "table.inc"
#undef LUMORA_FUNCTION
#undef LUMORA_CLASS

}  // namespace lumora::bindings
