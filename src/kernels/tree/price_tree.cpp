// Building the price tree and computing its statistics.
#include "kernels/tree/price_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>

#include "kernels/common/errors.hpp"

namespace lumora::tree {
namespace {

// Consecutive trades closer in price than this merge into one node.
constexpr double kMergeTolerance = 2.220446049250313e-16;

// Inserts new nodes where a walk from the root would put them: left when the price is smaller
// than a node's, right otherwise (equal prices and NaN go right).
//
// While the tree holds no NaN price it is an ordinary search tree under a total order, and the
// walk's end is fixed by the in-order neighbours of the new price: it hangs as the right child
// of the last node with price <= p if that slot is free, else as the left child of the first node
// with price > p. An ordered index of the distinct prices (first and last node of each price, in
// insertion order, which is their in-order order) finds both in O(log levels) instead of
// O(depth), which matters because repeated prices stack up into deep paths. Once a NaN node
// exists the order no longer describes the tree and insertion walks from the root.
class Inserter {
 public:
  explicit Inserter(std::vector<Node>& nodes) : nodes_(nodes) {
    const double root_price = nodes_[0].price;
    if (std::isnan(root_price)) {
      ordered_ = false;
    } else {
      levels_.emplace(root_price, Level{0, 0, true, true});
    }
  }

  std::uint32_t insert(double price, double volume, std::int64_t time) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(Node{price, volume, 0.0, time});
    if (ordered_ && std::isnan(price)) ordered_ = false;
    if (ordered_) {
      attach_ordered(index, price);
    } else {
      attach_by_walk(index, price);
    }
    return index;
  }

 private:
  // The nodes of one price are neighbours in order, first to last in insertion order, so only
  // the first can take a left child and only the last a right child. Whether those two slots
  // are free is kept here, so that finding the slot reads no node.
  struct Level {
    std::uint32_t first;  // first inserted (in-order first) node of this price
    std::uint32_t last;   // last inserted (in-order last) node of this price
    bool first_left_free;
    bool last_right_free;
  };
  using Levels = std::map<double, Level>;

  void attach_ordered(std::uint32_t index, double price) {
    auto above = levels_.upper_bound(price);  // first price > p
    if (above != levels_.begin()) {
      auto at_or_below = std::prev(above);
      Level& below = at_or_below->second;
      if (below.last_right_free) {
        nodes_[below.last].right = index;
        below.last_right_free = false;
      } else {
        attach_left_of(above, index);
      }
      if (!(at_or_below->first < price)) {  // same price: the new node ends the chain
        below.last = index;
        below.last_right_free = true;
      } else {
        levels_.emplace_hint(above, price, Level{index, index, true, true});
      }
      return;
    }
    attach_left_of(above, index);
    levels_.emplace_hint(above, price, Level{index, index, true, true});
  }

  void attach_left_of(Levels::iterator above, std::uint32_t index) {
    if (above == levels_.end() || !above->second.first_left_free) {
      throw InternalFault("price tree: no free slot for a new node");
    }
    nodes_[above->second.first].left = index;
    above->second.first_left_free = false;
  }

  void attach_by_walk(std::uint32_t index, double price) {
    std::uint32_t at = 0;
    for (;;) {
      Node& node = nodes_[at];
      std::uint32_t& next = price < node.price ? node.left : node.right;
      if (next == kNoNode) {
        next = index;
        return;
      }
      at = next;
    }
  }

  std::vector<Node>& nodes_;
  Levels levels_;
  bool ordered_ = true;
};

// Fills the statistics record and the shape measures of a non-empty tree in a few linear passes
// over the node array. Heights and sizes come from one backward sweep (children before
// parents); depths and pre-order positions from one forward sweep (parents before children).
// The floating-point sums must follow pre-order, left subtree first: their terms are placed at
// their pre-order positions and added in sequence, which avoids a pointer-chasing walk.
void compute_measures(const std::vector<Node>& nodes, Statistics& s, Shape& shape) {
  const std::size_t n = nodes.size();
  std::vector<std::uint32_t> height(n, 0);
  std::vector<std::uint32_t> size(n, 0);
  for (std::size_t i = n; i-- > 0;) {
    const Node& node = nodes[i];
    const std::uint32_t hl = node.left == kNoNode ? 0 : height[node.left];
    const std::uint32_t hr = node.right == kNoNode ? 0 : height[node.right];
    const std::uint32_t sl = node.left == kNoNode ? 0 : size[node.left];
    const std::uint32_t sr = node.right == kNoNode ? 0 : size[node.right];
    height[i] = 1 + std::max(hl, hr);
    size[i] = 1 + sl + sr;
  }
  std::vector<std::uint32_t> depth(n, 0);
  std::vector<std::uint32_t> preorder(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Node& node = nodes[i];
    std::uint32_t next = preorder[i] + 1;
    if (node.left != kNoNode) {
      depth[node.left] = depth[i] + 1;
      preorder[node.left] = next;
      next += size[node.left];
    }
    if (node.right != kNoNode) {
      depth[node.right] = depth[i] + 1;
      preorder[node.right] = next;
    }
  }

  std::uint64_t max_depth = 0;
  for (std::size_t i = 0; i < n; ++i) max_depth = std::max<std::uint64_t>(max_depth, depth[i]);
  std::vector<std::uint64_t> widths(max_depth + 1, 0);
  std::vector<double> volume_terms(n, 0.0);  // by pre-order position
  std::vector<double> leaf_terms(n, 0.0);

  for (std::size_t i = 0; i < n; ++i) {
    const Node& node = nodes[i];
    const std::uint64_t d = depth[i];
    const bool has_left = node.left != kNoNode;
    const bool has_right = node.right != kNoNode;
    const std::uint32_t hl = has_left ? height[node.left] : 0;
    const std::uint32_t hr = has_right ? height[node.right] : 0;
    s.total_nodes += 1;
    s.depth_sum += d;
    s.max_depth = std::max(s.max_depth, d);
    if (has_left != has_right) s.degree_one_nodes += 1;
    if (has_left && has_right) s.degree_two_nodes += 1;
    const std::uint64_t balance = hl > hr ? hl - hr : hr - hl;
    s.max_balance = std::max(s.max_balance, balance);
    s.balance_sum += balance;
    s.path_sum += d;
    s.max_path = std::max(s.max_path, d);
    s.max_subtree = std::max<std::uint64_t>(s.max_subtree, size[i]);
    s.subtree_sum += size[i];
    // The bounds start finite, so a NaN price never replaces one.
    if (node.price < s.min_price) s.min_price = node.price;
    if (node.price > s.max_price) s.max_price = node.price;
    s.min_time = std::min(s.min_time, node.time);
    s.max_time = std::max(s.max_time, node.time);
    volume_terms[preorder[i]] = node.volume;
    if (has_left || has_right) {
      s.internal_nodes += 1;
    } else {
      s.leaf_nodes += 1;
      leaf_terms[preorder[i]] = static_cast<double>(d) * node.probability;
    }
    widths[d] += 1;
    shape.diameter = std::max<std::uint64_t>(shape.diameter, std::uint64_t{hl} + hr);
  }

  double total_volume = 0.0;
  for (double v : volume_terms) total_volume += v;
  double wpl = 0.0;  // +0.0 terms of inner nodes leave the sum unchanged
  for (double v : leaf_terms) wpl += v;
  s.total_volume = total_volume;
  shape.wpl = wpl;

  const auto count = static_cast<double>(n);
  const double mean_subtree = static_cast<double>(s.subtree_sum) / count;
  for (std::size_t i = 0; i < n; ++i) {
    const Node& node = nodes[i];
    const bool one_child = (node.left != kNoNode) != (node.right != kNoNode);
    if (one_child && static_cast<double>(size[i]) > mean_subtree) shape.critical_nodes += 1;
  }

  shape.min_width = *std::min_element(widths.begin(), widths.end());
  shape.max_width = *std::max_element(widths.begin(), widths.end());
  shape.avg_width = count / static_cast<double>(widths.size());

  const Node& root = nodes[0];
  const std::int64_t a = root.left == kNoNode ? 0 : height[root.left];
  const std::int64_t b = root.right == kNoNode ? 0 : height[root.right];
  shape.skewness = a + b == 0 ? 0.0 : static_cast<double>(a - b) / static_cast<double>(a + b);
  // Sum of (depth + 1) over all nodes.
  shape.asl = static_cast<double>(s.depth_sum + n) / count;
}

}  // namespace

void PriceTree::build(VectorView<const std::int64_t> times, VectorView<const double> prices,
                      VectorView<const double> volumes) {
  const std::ptrdiff_t n = times.size();
  if (n == 0) return;
  if (prices.size() < n || volumes.size() < n) {
    throw ValueError("prices and volumes must be at least as long as times");
  }
  if (static_cast<std::uint64_t>(n) >= kNoNode) {
    throw ValueError("too many rows for a price tree");
  }

  double total = 0.0;  // every element of volumes counts, also those past the rows used
  for (std::ptrdiff_t k = 0; k < volumes.size(); ++k) total += volumes[k];

  PriceTree next;
  std::vector<Node>& nodes = next.nodes_;
  nodes.reserve(static_cast<std::size_t>(n));  // pages are touched only as nodes arrive
  nodes.push_back(Node{prices[0], volumes[0], 0.0, times[0]});
  Inserter inserter(nodes);
  double previous_price = prices[0];
  // The node that received the latest new trade; the root is not one, so a repeat of the root's
  // price right after it starts a new node.
  std::uint32_t cached = kNoNode;
  for (std::ptrdiff_t k = 1; k < n; ++k) {
    const double p = prices[k];
    const double v = volumes[k];
    const std::int64_t t = times[k];
    if (cached != kNoNode && std::fabs(previous_price - p) < kMergeTolerance) {
      Node& node = nodes[cached];
      node.volume += v;
      node.time = std::min(node.time, t);
    } else {
      cached = inserter.insert(p, v, t);
    }
    previous_price = p;
  }
  for (Node& node : nodes) node.probability = node.volume / total;

  compute_measures(nodes, next.stats_, next.shape_);
  *this = std::move(next);
}

namespace {
double ratio_or_zero(double num, std::uint64_t den) {
  return den == 0 ? 0.0 : num / static_cast<double>(den);
}
}  // namespace

double PriceTree::avg_depth() const {
  return ratio_or_zero(static_cast<double>(stats_.depth_sum), stats_.total_nodes);
}
double PriceTree::leaf_internal_ratio() const {
  return ratio_or_zero(static_cast<double>(stats_.leaf_nodes), stats_.internal_nodes);
}
double PriceTree::degree_ratio() const {
  return ratio_or_zero(static_cast<double>(stats_.degree_one_nodes), stats_.degree_two_nodes);
}
double PriceTree::avg_balance_factor() const {
  return ratio_or_zero(static_cast<double>(stats_.balance_sum), stats_.total_nodes);
}
double PriceTree::avg_path_length() const {
  return ratio_or_zero(static_cast<double>(stats_.path_sum), stats_.total_nodes);
}
double PriceTree::avg_subtree_nodes() const {
  return ratio_or_zero(static_cast<double>(stats_.subtree_sum), stats_.total_nodes);
}
double PriceTree::avg_volume_per_node() const {
  return ratio_or_zero(stats_.total_volume, stats_.total_nodes);
}

double PriceTree::completeness() const {
  const std::uint64_t n = stats_.total_nodes;
  const std::uint64_t d = stats_.max_depth;
  if (n == 0) return 0.0;
  if (d == 0) return 1.0;
  // The divisor is 2^d - 1 (not 2^(d+1) - 1); past 62 levels it is the largest double.
  if (d <= 62) return static_cast<double>(n) / static_cast<double>((std::uint64_t{1} << d) - 1);
  return static_cast<double>(n) / std::numeric_limits<double>::max();
}

double PriceTree::density() const {
  const std::uint64_t n = stats_.total_nodes;
  if (n < 2) return 0.0;
  // n < 2^32, so n(n - 1) fits.
  return static_cast<double>(n - 1) / static_cast<double>(n * (n - 1) / 2);
}

}  // namespace lumora::tree
