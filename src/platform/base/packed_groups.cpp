/*
 * Encodes each group as varints: a key delta, the value count, then the value deltas. Add appends
 * them to the last chunk and, every kStride groups, records a mark with the bases the next group's
 * deltas refer to. Find binary-searches the marks and replays groups from there, so its decoding
 * must mirror Add's encoding step for step.
 */
#include "platform/base/packed_groups.h"

#include <algorithm>

namespace platform {
namespace {

constexpr size_t kMaxVarint = 10;

// Differences are taken modulo 2^64 and zig-zagged, so any pair of int64 values round-trips.
uint64_t ZigZag(uint64_t delta) {
  // The arithmetic shift spreads the sign over all bits, so small differences stay short either
  // way: -1 becomes 1, 1 becomes 2, -2 becomes 3.
  const auto d = static_cast<int64_t>(delta);
  return (delta << 1) ^ static_cast<uint64_t>(d >> 63);
}
uint64_t UnZigZag(uint64_t z) { return (z >> 1) ^ (~(z & 1) + 1); }

uint8_t* PutVarint(uint8_t* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<uint8_t>(v);
  return out;
}

uint64_t GetVarint(const uint8_t*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

}  // namespace

bool PackedGroups::Add(int64_t key, const int64_t* values, size_t n) {
  // last_key_ starts at 0 only as a delta base, so the first key may be zero or negative.
  if (groups_ > 0 && key <= static_cast<int64_t>(last_key_)) return false;
  // A group is encoded whole into one chunk; a group too long for a chunk gets one of its own.
  const size_t most = (2 + n) * kMaxVarint;
  std::vector<uint8_t> big;
  uint8_t buf[16 * kMaxVarint];
  uint8_t* start = buf;
  if (most > sizeof buf) {
    big.resize(most);
    start = big.data();
  }
  const auto k = static_cast<uint64_t>(key);
  uint8_t* p = PutVarint(start, ZigZag(k - last_key_));
  p = PutVarint(p, n);
  // The first value refers to the first value of the last non-empty group, the others to their
  // predecessor: {100, 103} then {105} stores 100, 3 and 5, before zig-zag.
  uint64_t prev = last_first_;
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<uint64_t>(values[i]);
    p = PutVarint(p, ZigZag(v - prev));
    prev = v;
  }
  const size_t len = static_cast<size_t>(p - start);
  if (chunks_.empty() || chunks_.back().data.size() + len > chunks_.back().data.capacity()) {
    Chunk c;
    c.data.reserve(std::max(kChunkBytes, len));
    chunks_.push_back(std::move(c));
  }
  Chunk& c = chunks_.back();
  // Taken before the group is appended and the bases move on, so the mark points at the group's
  // first byte with the bases it was encoded against.
  if (groups_ % kStride == 0) {
    marks_.push_back({static_cast<uint32_t>(chunks_.size() - 1),
                      static_cast<uint32_t>(c.data.size()), last_key_, last_first_});
  }
  c.data.insert(c.data.end(), start, start + len);
  if (n > 0) last_first_ = static_cast<uint64_t>(values[0]);
  last_key_ = k;
  ++groups_;
  values_ += n;
  return true;
}

void PackedGroups::Shrink() {
  marks_.shrink_to_fit();
  chunks_.shrink_to_fit();
}

bool PackedGroups::Find(int64_t key, std::vector<int64_t>& out) const {
  out.clear();
  if (groups_ == 0) return false;
  // The last mark whose first group's key is not above key. A mark holds the key before its
  // group, so decode the first group of each candidate to compare.
  auto first_key = [&](const Mark& m) {
    const uint8_t* p = chunks_[m.chunk].data.data() + m.offset;
    return static_cast<int64_t>(m.prev_key + UnZigZag(GetVarint(p)));
  };
  auto it = std::upper_bound(marks_.begin(), marks_.end(), key,
                             [&](int64_t k, const Mark& m) { return k < first_key(m); });
  if (it == marks_.begin()) return false;
  const Mark& m = *(it - 1);
  size_t chunk = m.chunk;
  const uint8_t* p = chunks_[chunk].data.data() + m.offset;
  uint64_t prev_key = m.prev_key;
  uint64_t prev_first = m.prev_first;
  for (size_t g = 0; g < kStride; ++g) {
    // Groups never straddle chunks, so a chunk's end can only fall between two groups.
    if (p == chunks_[chunk].data.data() + chunks_[chunk].data.size()) {
      if (++chunk == chunks_.size()) return false;
      p = chunks_[chunk].data.data();
    }
    const uint64_t k = prev_key + UnZigZag(GetVarint(p));
    const uint64_t n = GetVarint(p);
    uint64_t prev = prev_first;
    const bool hit = static_cast<int64_t>(k) == key;
    // Decoded on a miss too: varints give no length to skip by, and the next group needs
    // prev_first.
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t v = prev + UnZigZag(GetVarint(p));
      if (hit) out.push_back(static_cast<int64_t>(v));
      if (i == 0) prev_first = v;
      prev = v;
    }
    if (hit) return true;
    if (static_cast<int64_t>(k) > key) return false;
    prev_key = k;
  }
  return false;
}

}  // namespace platform
