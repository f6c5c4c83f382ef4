// The decoder on any bytes: never reads or writes out of bounds and always yields the size its
// header names. The encoder on any bytes: stays inside CompressBound and decodes back exactly.
#include <cstdint>
#include <vector>

#include "compr/dorvCompr.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dorv::fuzz::ScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input as a stream; its header is not checked by Decompress. A size field above 256 KiB
  // mostly costs time zeroing the result, so it is cut to 18 bits unless the input ends in
  // 0xFF.
  std::vector<uint8_t> stream(data, data + size);
  if (size >= 5 && stream[size - 1] != 0xFF) stream[2] &= 0x03;
  std::vector<uint8_t> out = dorv::Decompress(stream.data(), stream.size());
  size_t want =
      size < 5 ? 0 : (size_t{stream[2]} << 16) | (size_t{stream[3]} << 8) | stream[4];
  FUZZ_CHECK(out.size() == want);

  // The input as data to pack, into a buffer of exactly the promised room.
  std::vector<uint8_t> packed(dorv::CompressBound(size));
  size_t n = dorv::Compress(data, size, packed.data());
  FUZZ_CHECK(n >= 5 && n <= packed.size());
  FUZZ_CHECK(packed[0] == 0x10 && packed[1] == 0xFB);
  packed.resize(n);
  std::vector<uint8_t> back = dorv::Decompress(packed.data(), packed.size());
  FUZZ_CHECK(back.size() == size);
  FUZZ_CHECK(std::equal(back.begin(), back.end(), data));

  // The vector form gives the same stream.
  FUZZ_CHECK(dorv::Compress(data, size) == packed);
  return 0;
}
