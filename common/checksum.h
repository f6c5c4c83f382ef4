// A fast 64-bit checksum that tells a record written whole from one cut short or torn by a
// power cut. Not for untrusted input: anyone can forge it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dorv {

inline constexpr uint64_t kChecksumSeed = 0x6A09E667F3BCC909ull;

// Continues checksum `h` over `n` bytes at `data`. The result depends on how a range is cut
// into calls: a reader checks a range in the same pieces its writer fed.
inline uint64_t Checksum64(const void* data, size_t n, uint64_t h = kChecksumSeed) {
  const auto* p = static_cast<const uint8_t*>(data);
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  };
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    mix(w);
  }
  uint64_t tail = n;  // the length of the tail is part of it
  for (size_t i = 0; i < n; ++i) tail |= uint64_t{p[i]} << (8 * (i + 1));
  mix(tail);
  return h;
}

}  // namespace dorv
