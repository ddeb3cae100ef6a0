#pragma once

// Groups of integers under ascending integer keys, packed as variable-length deltas: a few bytes
// per value where a node-based map of vectors takes tens. Built once from keys in ascending order
// (as an ORDER BY gives them), then read only; look-ups binary-search a sparse index of every
// kStride-th group and decode from there. The bytes live in fixed-size chunks, so growing never
// copies what is there (no moment with the old and the new buffer both held). Immutable once
// built: safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

class PackedGroups {
 public:
  static constexpr size_t kStride = 32;
  static constexpr size_t kChunkBytes = 32 * 1024;

  // Adds the group of key; keys must ascend strictly. False, and nothing added, otherwise.
  bool Add(int64_t key, const int64_t* values, size_t n);
  bool Add(int64_t key, const std::vector<int64_t>& values) {
    return Add(key, values.data(), values.size());
  }
  // Gives back the index memory beyond what the groups take.
  void Shrink();

  // The values of key in the order added; false (out left empty) when key has no group.
  bool Find(int64_t key, std::vector<int64_t>& out) const;

  size_t size() const { return groups_; }
  size_t values() const { return values_; }
  bool empty() const { return groups_ == 0; }
  size_t bytes() const {
    size_t n = marks_.capacity() * sizeof(Mark) + chunks_.capacity() * sizeof(Chunk);
    for (const Chunk& c : chunks_) n += c.data.capacity();
    return n;
  }

 private:
  // Reserved once at its full size and never grown past it, so its bytes never move.
  struct Chunk {
    std::vector<uint8_t> data;
  };
  // Decoder state just before a group: where it starts, and what its deltas refer to.
  struct Mark {
    uint32_t chunk;
    uint32_t offset;
    uint64_t prev_key;
    uint64_t prev_first;
  };

  std::vector<Chunk> chunks_;
  std::vector<Mark> marks_;
  size_t groups_ = 0;
  size_t values_ = 0;
  uint64_t last_key_ = 0;
  uint64_t last_first_ = 0;
};

}  // namespace platform
