// The hash join: an index from key to the build table's rows (grouped by key in order of first
// appearance, ascending within a key), probed in parallel, then written out in probe order.
#include "join.hpp"

#include <algorithm>
#include <limits>

#include "kernels/common/errors.hpp"
#include "kernels/common/thread_pool.hpp"
#include "key_hash.hpp"

namespace lumora::tables {
namespace {

// Sentinel for a probe row whose key has no group. It can never clash with a real group number,
// because groups are numbered below the build row count.
constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();

// The build table's rows grouped by key: group g holds members[offsets[g] .. offsets[g + 1]) in
// ascending row order; groups are numbered in order of the key's first appearance.
struct Groups {
  // Holds count() + 1 entries, starting at 0 and ending at members.size(). Both builders in
  // join_rows make it non-empty, so count() cannot underflow.
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> members;
  std::size_t count() const { return offsets.size() - 1; }
  std::size_t size(std::size_t g) const { return offsets[g + 1] - offsets[g]; }
};

// Numbers the keys of `build` and returns the group of every probe row (kNoGroup without match).
template <class Map, class KeyOf>
std::vector<std::size_t> index_and_probe(Map& map, const KeyRows& build, const KeyRows& probe,
                                         KeyOf key_of, Groups& groups) {
  // group_of[j] is build row j's group. The value argument map.size() is read before the insert,
  // so a new key takes the next number and a repeated key keeps its first one. For example, keys
  // 7, 3, 7 give groups 0, 1, 0.
  std::vector<std::size_t> group_of(build.rows);
  map.reserve(build.rows);
  for (std::size_t j = 0; j < build.rows; ++j) {
    group_of[j] = map.try_emplace(key_of(build, j), map.size()).first->second;
  }
  const std::size_t count = map.size();
  // Counting sort of the build rows by group: tally each group into offsets[g + 1], then
  // prefix-sum. For groups 0, 1, 0 the tallies are [0, 2, 1], which become [0, 2, 3].
  groups.offsets.assign(count + 1, 0);
  for (std::size_t g : group_of) ++groups.offsets[g + 1];
  for (std::size_t g = 0; g < count; ++g) groups.offsets[g + 1] += groups.offsets[g];
  groups.members.resize(build.rows);
  {
    // Each group's write cursor starts at its offset. Scanning j upward keeps rows ascending
    // within a group, so groups 0, 1, 0 give members [0, 2, 1].
    std::vector<std::size_t> next(groups.offsets.begin(), groups.offsets.end() - 1);
    for (std::size_t j = 0; j < build.rows; ++j) groups.members[next[group_of[j]]++] = j;
  }

  std::vector<std::size_t> probe_group(probe.rows, kNoGroup);
  // With no groups or no probe rows every entry stays kNoGroup, so the pool is not used.
  if (count == 0 || probe.rows == 0) return probe_group;
  // Workers only call find through this const reference, and each writes only its own range of
  // probe_group, so the loop needs no locking.
  const Map& lookup = map;  // concurrent lookups only
  shared_pool().parallel_for(
      probe.rows,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          auto it = lookup.find(key_of(probe, i));
          if (it != lookup.end()) probe_group[i] = it->second;
        }
      },
      1 << 14);
  return probe_group;
}

// Single-word keys are stored by value. Wider keys are stored as pointers into the caller's word
// array, which must outlive the map.
std::uint64_t single_word(const KeyRows& rows, std::size_t i) { return rows.words[i]; }
const std::uint64_t* word_row(const KeyRows& rows, std::size_t i) { return rows.row(i); }

}  // namespace

struct StringIds::Table {
  // Stored strings keep their hash, so that lookups with a caller's hash never rehash bytes.
  struct Stored {
    std::string bytes;
    std::uint64_t hash;
  };
  struct Probe {
    std::string_view bytes;
    std::uint64_t hash;
  };
  struct Hash {
    using is_transparent = void;
    using is_avalanching = std::true_type;
    // Each table gets its own seed. Both hash overloads combine the caller's hash with it in the
    // same way, so a Probe and an equal Stored land in the same slot.
    std::uint64_t seed = new_hash_seed();
    std::size_t operator()(const Stored& s) const { return mix64(s.hash ^ seed); }
    std::size_t operator()(const Probe& p) const { return mix64(p.hash ^ seed); }
  };
  struct Equal {
    using is_transparent = void;
    // Compares the stored hashes first, so most unequal strings are rejected without comparing
    // bytes.
    static bool same(std::uint64_t ha, std::string_view a, std::uint64_t hb, std::string_view b) {
      return ha == hb && a == b;
    }
    bool operator()(const Stored& a, const Stored& b) const {
      return same(a.hash, a.bytes, b.hash, b.bytes);
    }
    bool operator()(const Probe& a, const Stored& b) const {
      return same(a.hash, a.bytes, b.hash, b.bytes);
    }
    bool operator()(const Stored& a, const Probe& b) const {
      return same(a.hash, a.bytes, b.hash, b.bytes);
    }
  };
  FlatMap<Stored, std::uint64_t, Hash, Equal> ids;
  BytesHash bytes_hash;
};
StringIds::StringIds() : table_(std::make_unique<Table>()) {}
StringIds::~StringIds() = default;
std::uint64_t StringIds::id(std::string_view bytes) { return id(bytes, table_->bytes_hash(bytes)); }
// Probing with a string_view avoids building a std::string when the bytes are already known. A new
// string takes the current size as its id, so ids stay dense: "a", "b", "a" give 0, 1, 0.
std::uint64_t StringIds::id(std::string_view bytes, std::uint64_t hash) {
  auto it = table_->ids.find(Table::Probe{bytes, hash});
  if (it != table_->ids.end()) return it->second;
  const std::uint64_t next = table_->ids.size();
  table_->ids.emplace(Table::Stored{std::string(bytes), hash}, next);
  return next;
}

// Only these exact lowercase spellings are accepted.
JoinKind parse_join_kind(const std::string& how) {
  if (how == "inner") return JoinKind::kInner;
  if (how == "left") return JoinKind::kLeft;
  if (how == "right") return JoinKind::kRight;
  if (how == "outer") return JoinKind::kOuter;
  throw ValueError("不支持的连接类型: " + how);
}

JoinPlan join_rows(const KeyRows& left, const KeyRows& right, JoinKind how) {
  // A right join swaps roles: the right table is probed and drives output order, and the index is
  // built over the left table.
  const bool swapped = how == JoinKind::kRight;
  const KeyRows& probe = swapped ? right : left;
  const KeyRows& build = swapped ? left : right;
  const bool keep_unmatched_probe = how != JoinKind::kInner;
  const bool keep_unmatched_build = how == JoinKind::kOuter;

  Groups groups;
  std::vector<std::size_t> probe_group;
  if (probe.width != build.width) {
    // Keys of different lengths never match: every build row is its own unmatched group.
    groups.offsets.resize(build.rows + 1);
    groups.members.resize(build.rows);
    for (std::size_t j = 0; j <= build.rows; ++j) groups.offsets[j] = j;
    for (std::size_t j = 0; j < build.rows; ++j) groups.members[j] = j;
    probe_group.assign(probe.rows, kNoGroup);
  } else if (build.width == 1) {
    FlatMap<std::uint64_t, std::size_t, WordHash> map;
    probe_group = index_and_probe(map, build, probe, single_word, groups);
  } else {
    FlatMap<const std::uint64_t*, std::size_t, RowHash, RowEqual> map(0, RowHash{build.width},
                                                                      RowEqual{build.width});
    probe_group = index_and_probe(map, build, probe, word_row, groups);
  }

  // First pass sizes the output so that each vector is allocated once. A matched probe row adds
  // its group's size; an unmatched one adds 1 only if kept. For probe groups [0, none, 0] with a
  // group 0 of size 2, a left join totals 2 + 1 + 2 = 5.
  std::size_t total = 0;
  for (std::size_t g : probe_group) {
    total += g == kNoGroup ? (keep_unmatched_probe ? 1 : 0) : groups.size(g);
  }
  std::vector<char> matched;
  // A build group is unmatched when no probe row landed in it. Only an outer join adds those rows.
  if (keep_unmatched_build) {
    matched.assign(groups.count(), 0);
    for (std::size_t g : probe_group) {
      if (g != kNoGroup) matched[g] = 1;
    }
    for (std::size_t g = 0; g < groups.count(); ++g) {
      if (matched[g] == 0) total += groups.size(g);
    }
  }

  JoinPlan plan;
  plan.first.resize(total);
  plan.second.resize(total);
  std::size_t out = 0;
  // Second pass writes in probe row order, following the layout counted above, so out ends exactly
  // at total.
  for (std::size_t i = 0; i < probe.rows; ++i) {
    const std::size_t g = probe_group[i];
    if (g == kNoGroup) {
      if (keep_unmatched_probe) {
        plan.first[out] = static_cast<std::int64_t>(i);
        plan.second[out++] = kNoRow;
      }
      continue;
    }
    for (std::size_t k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) {
      plan.first[out] = static_cast<std::int64_t>(i);
      plan.second[out++] = static_cast<std::int64_t>(groups.members[k]);
    }
  }
  // Unmatched build rows come after all probe rows, group by group in first-appearance order, with
  // kNoRow on the probe side.
  if (keep_unmatched_build) {
    for (std::size_t g = 0; g < groups.count(); ++g) {
      if (matched[g] != 0) continue;
      for (std::size_t k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) {
        plan.first[out] = kNoRow;
        plan.second[out++] = static_cast<std::int64_t>(groups.members[k]);
      }
    }
  }
  return plan;
}

}  // namespace lumora::tables
