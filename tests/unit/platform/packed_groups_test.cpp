// The packed per-company groups: reading back a map, keys out of order refused.

#include "platform/base/packed_groups.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace {

using platform::PackedGroups;
using Groups = std::map<int64_t, std::vector<int64_t>>;

PackedGroups Pack(const Groups& g) {
  PackedGroups p;
  for (const auto& [k, v] : g) EXPECT_TRUE(p.Add(k, v)) << k;
  p.Shrink();
  return p;
}

// Every key reads back its values, and keys between and around them read as absent.
void ExpectSame(const Groups& g, const PackedGroups& p) {
  EXPECT_EQ(p.size(), g.size());
  std::vector<int64_t> out;
  for (const auto& [k, v] : g) {
    ASSERT_TRUE(p.Find(k, out)) << k;
    EXPECT_EQ(out, v) << k;
    // Neighbours inside the int64 range only (k - 1 of the lowest key would overflow).
    std::vector<int64_t> probes;
    if (k > std::numeric_limits<int64_t>::min()) probes.push_back(k - 1);
    if (k < std::numeric_limits<int64_t>::max()) probes.push_back(k + 1);
    for (int64_t probe : probes) {
      if (g.count(probe)) continue;
      EXPECT_FALSE(p.Find(probe, out)) << probe;
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(PackedGroups, ReadsBackWhatAMapHolds) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Groups cases[] = {
      {},
      {{7, {}}},
      {{1, {3, 1, 2}}},
      {{kMin, {kMax, kMin, 0}}, {-5, {-1}}, {0, {}}, {kMax, {kMin}}},
  };
  for (const Groups& g : cases) ExpectSame(g, Pack(g));

  // A group longer than a chunk of storage, between ordinary ones.
  std::vector<int64_t> wide;
  for (int64_t i = 0; i < 6000; ++i) wide.push_back(i % 2 ? kMax - i : kMin + i);
  const Groups around{{1, {5}}, {2, wide}, {3, {6, 7}}};
  ExpectSame(around, Pack(around));

  // Many groups across several index strides, ids falling within a group as the admin
  // snapshot holds them, gaps between keys.
  std::mt19937_64 rng(12);
  Groups many;
  int64_t key = -1000;
  for (int i = 0; i < 20000; ++i) {
    key += 1 + static_cast<int64_t>(rng() % 5);
    std::vector<int64_t> v;
    int64_t id = static_cast<int64_t>(rng() % 1000000);
    for (size_t n = rng() % 4; n > 0; --n) v.push_back(id -= 1 + static_cast<int64_t>(rng() % 7));
    many[key] = v;
  }
  PackedGroups p = Pack(many);
  ExpectSame(many, p);
  EXPECT_LT(p.bytes(), many.size() * 12) << "a few bytes per group, not a map node";
  std::vector<int64_t> out;
  EXPECT_FALSE(p.Find(-100000, out));
  EXPECT_FALSE(p.Find(key + 1, out));
}

TEST(PackedGroups, RefusesKeysOutOfOrder) {
  PackedGroups p;
  EXPECT_TRUE(p.Add(5, {1}));
  EXPECT_FALSE(p.Add(5, {2}));
  EXPECT_FALSE(p.Add(4, {3}));
  EXPECT_TRUE(p.Add(6, {4}));
  std::vector<int64_t> out;
  ASSERT_TRUE(p.Find(5, out));
  EXPECT_EQ(out, std::vector<int64_t>{1});
  EXPECT_EQ(p.size(), 2u);
}

}  // namespace
