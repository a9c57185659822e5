// The price tree: a binary search tree of a day's trades keyed by price, with runs of consecutive
// trades at one price merged into a node, and the structural measures read from it.
//
// Nodes live in one array and refer to their children by index. A child is always created after
// its parent, so its index is larger: walking the array backwards visits children before parents
// (heights and sizes need no recursion), and dropping a tree of any depth is one deallocation.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kernels/common/views.hpp"

namespace lumora::tree {

inline constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

struct Node {
  double price;
  double volume;       // total volume of the trades merged into the node
  double probability;  // volume / total input volume of the build
  std::int64_t time;   // earliest time among the merged trades
  std::uint32_t left = kNoNode;
  std::uint32_t right = kNoNode;
};

// The statistics record filled by a build; the initial values are those of an empty tree.
struct Statistics {
  std::uint64_t max_depth = 0;
  std::uint64_t total_nodes = 0;
  std::uint64_t leaf_nodes = 0;
  double total_volume = 0.0;
  double min_price = std::numeric_limits<double>::max();
  double max_price = -std::numeric_limits<double>::max();
  std::int64_t min_time = std::numeric_limits<std::int64_t>::max();
  std::int64_t max_time = std::numeric_limits<std::int64_t>::min();
  std::uint64_t degree_one_nodes = 0;
  std::uint64_t degree_two_nodes = 0;
  std::uint64_t depth_sum = 0;
  std::uint64_t min_depth = 0;
  std::uint64_t max_balance = 0;
  std::uint64_t balance_sum = 0;
  std::uint64_t path_sum = 0;
  std::uint64_t max_path = 0;
  std::uint64_t max_subtree = 0;
  std::uint64_t subtree_sum = 0;
  std::uint64_t internal_nodes = 0;
};

// Measures of the tree's shape. They depend only on the tree, which does not change between
// builds, so they are computed once per build.
struct Shape {
  std::uint64_t min_width = 0;
  std::uint64_t max_width = 0;
  double avg_width = 0.0;
  double skewness = 0.0;
  std::uint64_t critical_nodes = 0;
  double asl = 0.0;
  double wpl = 0.0;
  std::uint64_t diameter = 0;
};

// Node and edge lists for drawing: (id, label) and (parent id, child id).
struct Visualization {
  std::vector<std::pair<std::string, std::string>> nodes;
  std::vector<std::pair<std::string, std::string>> edges;
};

using NamedValues = std::vector<std::pair<const char*, double>>;
using FeatureGroups = std::vector<std::pair<const char*, NamedValues>>;

class PriceTree {
 public:
  // Replaces the tree with one built from the first times.size() rows and recomputes every
  // measure. With no rows nothing changes. On failure the previous tree stays.
  void build(VectorView<const std::int64_t> times, VectorView<const double> prices,
             VectorView<const double> volumes);

  bool empty() const { return nodes_.empty(); }
  const std::vector<Node>& nodes() const { return nodes_; }
  const Statistics& statistics() const { return stats_; }
  const Shape& shape() const { return shape_; }

  double avg_depth() const;
  double leaf_internal_ratio() const;
  double degree_ratio() const;
  double avg_balance_factor() const;
  double avg_path_length() const;
  double avg_subtree_nodes() const;
  double completeness() const;
  double density() const;
  double avg_volume_per_node() const;

  // The text dump of every node ("Empty tree" when there is none); no line end after the last
  // closing brace.
  std::string structure() const;
  Visualization visualization() const;
  // The 20 labelled values of the statistics report.
  std::vector<std::pair<std::string, std::string>> statistics_report() const;
  FeatureGroups features() const;

 private:
  std::vector<Node> nodes_;  // nodes_[0] is the root
  Statistics stats_;
  Shape shape_;
};

}  // namespace lumora::tree
