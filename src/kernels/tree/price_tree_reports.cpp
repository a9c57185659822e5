// The price tree's reports: the text dump, the drawing lists, the labelled statistics and the
// grouped features. Every walk keeps its own stack, so a degenerate tree of any depth is fine.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kernels/tree/price_tree.hpp"

namespace lumora::tree {
namespace {

// Non-finite values print as NaN, inf and -inf in every report.
bool append_non_finite(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
  } else {
    return false;
  }
  return true;
}

// Fixed notation with `decimals` digits after the point, rounded from the exact binary value.
void append_fixed(std::string& out, double value, int decimals) {
  if (append_non_finite(out, value)) return;
  // The largest double has 309 integer digits.
  std::array<char, 400> buffer;
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::fixed, decimals);
  out.append(buffer.data(), result.ptr);
}

std::string fixed(double value, int decimals) {
  std::string out;
  append_fixed(out, value, decimals);
  return out;
}

// The shortest decimal that reads back to the same double, always with a decimal point (10.0,
// 0.25); very large and very small magnitudes use exponent form (1e+16, 1.5e-07).
void append_shortest(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  std::array<char, 400> buffer;
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  out += text;
  if (plain && text.find('.') == std::string_view::npos) out += ".0";
}

void append_integer(std::string& out, std::int64_t value) { out += std::to_string(value); }

// Days since 1970-01-01 to a proleptic Gregorian (year, month, day).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// "%Y-%m-%d %H:%M:%S" of UTC seconds since 1970, for years 1 to 9999 (the calendar range of
// Python's datetime); anything else is "Invalid timestamp".
std::string format_utc(std::int64_t seconds) {
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  if (seconds < kFirst || seconds > kLast) return "Invalid timestamp";
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  char buffer[32];
  const int hour = static_cast<int>(rest / 3600);
  const int minute = static_cast<int>(rest / 60 % 60);
  const int second = static_cast<int>(rest % 60);
  auto two = [](char* at, int v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  const int y = static_cast<int>(year);
  buffer[0] = static_cast<char>('0' + y / 1000);
  buffer[1] = static_cast<char>('0' + y / 100 % 10);
  buffer[2] = static_cast<char>('0' + y / 10 % 10);
  buffer[3] = static_cast<char>('0' + y % 10);
  buffer[4] = '-';
  two(buffer + 5, static_cast<int>(month));
  buffer[7] = '-';
  two(buffer + 8, static_cast<int>(day));
  buffer[10] = ' ';
  two(buffer + 11, hour);
  buffer[13] = ':';
  two(buffer + 14, minute);
  buffer[16] = ':';
  two(buffer + 17, second);
  return std::string(buffer, 19);
}

// Writes the dump into a string, or only counts its length (so that the text is allocated once:
// the dump grows with depth times node count and a deep tree asks for a great deal).
struct Counter {
  std::size_t size = 0;
  std::string scratch;
  void indent(std::size_t n) { size += n; }
  void text(std::string_view s) { size += s.size(); }
  void number(double v) {
    scratch.clear();
    append_shortest(scratch, v);
    size += scratch.size();
  }
  void number(std::int64_t v) {
    scratch.clear();
    append_integer(scratch, v);
    size += scratch.size();
  }
};

struct Writer {
  std::string& out;
  void indent(std::size_t n) { out.append(n, ' '); }
  void text(std::string_view s) { out += s; }
  void number(double v) { append_shortest(out, v); }
  void number(std::int64_t v) { append_integer(out, v); }
};

// One node's dump:
//   TreeNode {
//       price: 10.0,
//       ...
//       left: None,
//       right: Some(
//           TreeNode {
//               ...
//           },
//       ),
//   }
// A child's dump is indented four columns more than its field line and its closing brace takes
// a comma. The explicit stack holds each open node and the step it resumes at.
template <class Sink>
void dump(const std::vector<Node>& nodes, Sink& sink) {
  struct Frame {
    std::uint32_t node;
    std::size_t indent;  // column of the node's "TreeNode {" line
    int step;            // 0: header and left field, 1: right field, 2: close
  };
  std::vector<Frame> stack{{0, 0, 0}};
  auto child_field = [&](const char* label, std::uint32_t child, std::size_t field_indent) {
    sink.indent(field_indent);
    sink.text(label);
    if (child == kNoNode) {
      sink.text("None,\n");
      return false;
    }
    sink.text("Some(\n");
    stack.push_back(Frame{child, field_indent + 4, 0});
    return true;
  };
  auto close_child = [&](std::size_t field_indent) {
    sink.indent(field_indent);
    sink.text("),\n");
  };
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const Node& node = nodes[frame.node];
    const std::size_t field = frame.indent + 4;
    if (frame.step == 0) {
      frame.step = 1;
      sink.indent(frame.indent);
      sink.text("TreeNode {\n");
      sink.indent(field);
      sink.text("price: ");
      sink.number(node.price);
      sink.text(",\n");
      sink.indent(field);
      sink.text("volume: ");
      sink.number(node.volume);
      sink.text(",\n");
      sink.indent(field);
      sink.text("probability: ");
      sink.number(node.probability);
      sink.text(",\n");
      sink.indent(field);
      sink.text("time: ");
      sink.number(node.time);
      sink.text(",\n");
      child_field("left: ", node.left, field);  // may invalidate `frame`
      continue;
    }
    if (frame.step == 1) {
      frame.step = 2;
      if (node.left != kNoNode) close_child(field);
      child_field("right: ", node.right, field);
      continue;
    }
    if (node.right != kNoNode) close_child(field);
    sink.indent(frame.indent);
    const bool is_root = stack.size() == 1;
    sink.text(is_root ? "}" : "},\n");
    stack.pop_back();
  }
}

void append_label(std::string& out, const Node& node) {
  out += "Price: ";
  append_fixed(out, node.price, 2);
  out += "\nVolume: ";
  append_fixed(out, node.volume, 2);
  out += "\nProb: ";
  append_fixed(out, node.probability * 100.0, 2);
  out += "%\nTime: ";
  append_integer(out, node.time);
}

}  // namespace

std::string PriceTree::structure() const {
  if (nodes_.empty()) return "Empty tree";
  Counter counter;
  dump(nodes_, counter);
  std::string out;
  out.reserve(counter.size);
  Writer writer{out};
  dump(nodes_, writer);
  return out;
}

Visualization PriceTree::visualization() const {
  Visualization v;
  if (nodes_.empty()) return v;
  v.nodes.reserve(nodes_.size());
  v.edges.reserve(nodes_.size() - 1);
  // Pre-order, left first. The identifier is the path from the root: "0" then one letter per
  // step. `path` holds the identifier of the node being visited; its length is depth + 1.
  struct Item {
    std::uint32_t node;
    std::uint32_t depth;
    char step;  // 'L' or 'R' (unused for the root)
  };
  std::vector<Item> stack{{0, 0, '0'}};
  std::string path;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    path.resize(item.depth);
    std::string parent = path;
    path += item.step;
    const Node& node = nodes_[item.node];
    if (item.depth > 0) v.edges.emplace_back(std::move(parent), path);
    std::string label;
    append_label(label, node);
    v.nodes.emplace_back(path, std::move(label));
    if (node.right != kNoNode) stack.push_back(Item{node.right, item.depth + 1, 'R'});
    if (node.left != kNoNode) stack.push_back(Item{node.left, item.depth + 1, 'L'});
  }
  return v;
}

std::vector<std::pair<std::string, std::string>> PriceTree::statistics_report() const {
  const Statistics& s = stats_;
  auto u = [](std::uint64_t v) { return std::to_string(v); };
  auto f2 = [](double v) { return fixed(v, 2); };
  auto f4 = [](double v) { return fixed(v, 4); };
  std::vector<std::pair<std::string, std::string>> r;
  r.reserve(20);
  auto add = [&r](const char* name, std::initializer_list<std::string_view> pieces) {
    std::string value;
    for (std::string_view piece : pieces) value += piece;
    r.emplace_back(name, std::move(value));
  };
  add("Tree Depth (min/avg/max)", {u(s.min_depth), "/", f2(avg_depth()), "/", u(s.max_depth)});
  add("Total Nodes", {u(s.total_nodes)});
  add("Leaf Nodes", {u(s.leaf_nodes)});
  add("Node Distribution (leaf/internal)",
      {u(s.leaf_nodes), "/", u(s.internal_nodes), " (ratio: ", f2(leaf_internal_ratio()), ")"});
  add("Degree Distribution (1/2)",
      {u(s.degree_one_nodes), "/", u(s.degree_two_nodes), " (ratio: ", f2(degree_ratio()), ")"});
  add("Balance Factor (avg/max)", {f2(avg_balance_factor()), "/", u(s.max_balance)});
  add("Skewness", {f4(shape_.skewness)});
  add("Path Length (avg/max)", {f2(avg_path_length()), "/", u(s.max_path)});
  add("Subtree Nodes (avg/max)", {f2(avg_subtree_nodes()), "/", u(s.max_subtree)});
  add("Tree Width (min/avg/max)",
      {u(shape_.min_width), "/", f2(shape_.avg_width), "/", u(shape_.max_width)});
  add("Completeness", {f4(completeness())});
  add("Density", {f4(density())});
  add("Critical Nodes", {u(shape_.critical_nodes)});
  add("Total Volume", {f2(s.total_volume)});
  add("Avg Volume/Node", {f2(avg_volume_per_node())});
  add("Price Range", {"[", f2(s.min_price), ", ", f2(s.max_price), "]"});
  add("Time Range", {format_utc(s.min_time), " \u2192 ", format_utc(s.max_time)});
  add("Average Search Length", {f2(shape_.asl)});
  add("Weighted Path Length", {f2(shape_.wpl)});
  add("Tree Diameter", {u(shape_.diameter)});
  return r;
}

FeatureGroups PriceTree::features() const {
  const Statistics& s = stats_;
  auto f = [](std::uint64_t v) { return static_cast<double>(v); };
  return FeatureGroups{
      {"structure",
       {{"min_depth", f(s.min_depth)},
        {"max_depth", f(s.max_depth)},
        {"avg_depth", avg_depth()},
        {"total_nodes", f(s.total_nodes)},
        {"leaf_nodes", f(s.leaf_nodes)},
        {"internal_nodes", f(s.internal_nodes)}}},
      {"distribution",
       {{"leaf_internal_ratio", leaf_internal_ratio()},
        {"degree_one_nodes", f(s.degree_one_nodes)},
        {"degree_two_nodes", f(s.degree_two_nodes)},
        {"degree_ratio", degree_ratio()}}},
      {"balance",
       {{"avg_balance_factor", avg_balance_factor()},
        {"max_balance_factor", f(s.max_balance)},
        {"skewness", shape_.skewness}}},
      {"path_tree",
       {{"avg_path_length", avg_path_length()},
        {"max_path_length", f(s.max_path)},
        {"avg_subtree_nodes", avg_subtree_nodes()},
        {"max_subtree_nodes", f(s.max_subtree)}}},
      {"shape",
       {{"min_width", f(shape_.min_width)},
        {"max_width", f(shape_.max_width)},
        {"avg_width", shape_.avg_width},
        {"completeness", completeness()},
        {"density", density()},
        {"critical_nodes", f(shape_.critical_nodes)}}},
      {"efficiency", {{"asl", shape_.asl}, {"wpl", shape_.wpl}, {"diameter", f(shape_.diameter)}}},
      {"data",
       {{"total_volume", s.total_volume},
        {"avg_volume_per_node", avg_volume_per_node()},
        {"min_price", s.min_price},
        {"max_price", s.max_price},
        {"earliest_time", static_cast<double>(s.min_time)},
        {"latest_time", static_cast<double>(s.max_time)}}},
  };
}

}  // namespace lumora::tree
