// AVX2 build of the lane routines (chosen at run time when the processor has AVX2). Only the
// vector width changes: no fused multiply-add, so the bits equal the baseline build's.
#include "pearson_lanes.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
// Every function of the included routines is compiled for AVX2 (GCC's and Clang's spellings).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define LUMORA_LANES_AVX2 1
namespace lumora::matrix::lanes::avx2_impl {
#include "pearson_lanes_impl.inc"
}  // namespace lumora::matrix::lanes::avx2_impl
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
