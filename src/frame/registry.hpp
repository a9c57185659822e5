// Declarations of every public function record, in registration order. Each is defined in the
// bindings file of its subsystem.
#pragma once

#include "function.hpp"

namespace lumora::bindings {

extern const frame::Function sum_as_string;
extern const frame::Function dtw_distance;
extern const frame::Function fast_dtw_distance;
extern const frame::Function super_dtw_distance;
extern const frame::Function transfer_entropy;
extern const frame::Function ols;
extern const frame::Function ols_predict;
extern const frame::Function ols_residuals;
extern const frame::Function min_range_loop;
extern const frame::Function max_range_loop;
extern const frame::Function rolling_volatility;
extern const frame::Function rolling_cv;
extern const frame::Function rolling_qcv;
extern const frame::Function vectorize_sentences;
extern const frame::Function vectorize_sentences_list;
extern const frame::Function jaccard_similarity;
extern const frame::Function identify_segments;
extern const frame::Function trend;
extern const frame::Function trend_fast;
extern const frame::Function trend_2d;
extern const frame::Function find_max_range_product;
extern const frame::Function min_word_edit_distance;
extern const frame::Function find_local_peaks_within_window;
extern const frame::Function rolling_window_stat;
extern const frame::Function compute_max_eigenvalue;
extern const frame::Function find_follow_volume_sum_same_price;
extern const frame::Function find_follow_volume_sum_same_price_and_flag;
extern const frame::Function mark_follow_groups;
extern const frame::Function mark_follow_groups_with_flag;
extern const frame::Function find_half_energy_time;
extern const frame::Function find_half_extreme_time;
extern const frame::Function fast_find_half_extreme_time;
extern const frame::Function super_find_half_extreme_time;
extern const frame::Function calculate_large_order_nearby_small_order_time_gap;
extern const frame::Function calculate_shannon_entropy_change;
extern const frame::Function calculate_shannon_entropy_change_at_low;
extern const frame::Function calculate_base_entropy;
extern const frame::Function calculate_window_entropy;
extern const frame::Function brachistochrone_curve;
extern const frame::Function brachistochrone_curve_v2;
extern const frame::Function dataframe_corrwith;
extern const frame::Function rolling_dtw_distance;
extern const frame::Function segment_and_correlate;
extern const frame::Function test_function;
extern const frame::Function analyze_retreat_advance;
extern const frame::Function analyze_retreat_advance_v2;
extern const frame::Function rank_axis1;
extern const frame::Function fast_merge;
extern const frame::Function fast_merge_mixed;
extern const frame::Function fast_inner_join_dataframes;
extern const frame::Function factor_grouping;
extern const frame::Function factor_correlation_by_date;
extern const frame::Function run_pools_queue;
extern const frame::Function query_backup;
extern const frame::Function query_backup_fast;
extern const frame::Function query_backup_single_column;
extern const frame::Function query_backup_single_column_with_filter;
extern const frame::Function query_backup_columns_range_with_filter;
extern const frame::Function query_backup_factor_only;
extern const frame::Function query_backup_factor_only_with_filter;
extern const frame::Function query_backup_factor_only_ultra_fast;
extern const frame::Function order_contamination;
extern const frame::Function order_contamination_parallel;
extern const frame::Function trade_peak_analysis;
extern const frame::Function order_neighborhood_analysis;
extern const frame::Function calculate_trade_time_gap_and_price_percentile_ultra_sorted;
extern const frame::Function calculate_order_time_gap_and_price_percentile_ultra_sorted;
extern const frame::Function calculate_order_time_gap_and_price_percentile_ultra_sorted_v2;
extern const frame::Function calculate_lyapunov_exponent;
extern const frame::Function local_correlation;
extern const frame::Function matrix_eigenvalue_analysis;
extern const frame::Function matrix_eigenvalue_analysis_optimized;
extern const frame::Function matrix_eigenvalue_analysis_modified;
extern const frame::Function matrix_eigenvalue_analysis_modified_ultra;
extern const frame::Function fast_correlation_matrix;
extern const frame::Function fast_correlation_matrix_v2;
extern const frame::Function price_volume_orderbook_correlation;
extern const frame::Function calculate_entropy_1d;
extern const frame::Function calculate_entropy_2d;
extern const frame::Function calculate_entropy_discrete_1d;
extern const frame::Function calculate_entropy_discrete_2d;
extern const frame::Function calculate_binned_entropy_1d;
extern const frame::Function calculate_binned_entropy_2d;

}  // namespace lumora::bindings
