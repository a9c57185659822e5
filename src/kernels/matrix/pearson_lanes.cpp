// Baseline build of the lane routines and the dispatch to the AVX2 build.
#include "pearson_lanes.hpp"

#include "kernels/common/platform.hpp"

// The 32-byte vectors of the routines never cross a call boundary (the helpers are internal and
// the entry points take plain structs), so the note that passing them without AVX changes the
// calling convention does not apply here.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lumora::matrix::lanes {

namespace baseline_impl {
#include "pearson_lanes_impl.inc"
}  // namespace baseline_impl

#if defined(__x86_64__) && defined(__GNUC__)
namespace avx2_impl {
void panel_pairs_impl(const PanelPass& pass, GroupSums& out);
void column_pairs_impl(const ColumnPass& pass, GroupSums& out);
}  // namespace avx2_impl

void panel_pairs(const PanelPass& pass, GroupSums& out) {
  if (platform::use_avx2()) {
    avx2_impl::panel_pairs_impl(pass, out);
  } else {
    baseline_impl::panel_pairs_impl(pass, out);
  }
}
void column_pairs(const ColumnPass& pass, GroupSums& out) {
  if (platform::use_avx2()) {
    avx2_impl::column_pairs_impl(pass, out);
  } else {
    baseline_impl::column_pairs_impl(pass, out);
  }
}
#else
void panel_pairs(const PanelPass& pass, GroupSums& out) {
  baseline_impl::panel_pairs_impl(pass, out);
}
void column_pairs(const ColumnPass& pass, GroupSums& out) {
  baseline_impl::column_pairs_impl(pass, out);
}
#endif

void panel_pairs_baseline(const PanelPass& pass, GroupSums& out) {
  baseline_impl::panel_pairs_impl(pass, out);
}
void column_pairs_baseline(const ColumnPass& pass, GroupSums& out) {
  baseline_impl::column_pairs_impl(pass, out);
}

}  // namespace lumora::matrix::lanes
