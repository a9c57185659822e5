// AVX2 build of the lane routines (chosen at run time when the processor has AVX2). Only the
// vector width changes: no fused multiply-add, so the bits equal the baseline build's.
#include "pearson_lanes.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2")
#define LUMORA_LANES_AVX2 1
namespace lumora::matrix::lanes::avx2_impl {
#include "pearson_lanes_impl.inc"
}  // namespace lumora::matrix::lanes::avx2_impl
#pragma GCC pop_options
#endif
