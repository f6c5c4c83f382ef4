// The LZ77 codec and the whole-file operations built on it.
//
// Decoder: every command is checked whole (its command bytes and literals inside the stream,
// its copy inside the output already produced, the result inside D bytes) before any of it is
// carried out; the first command that fails the check ends the decoding.
//
// Encoder: greedy. Every position is entered in a table of the latest start of each byte pair
// and a ring that links each start to the previous start of the same pair; a position not yet
// covered by a match walks that chain, nearest first, and keeps the longest match (the nearest
// among equally long ones). The fast paths below change how quickly a result is found, never
// which result: a candidate is compared in full only when it agrees at the byte that would make
// it longer than the best so far, and the walk ends once a match reaches its longest possible
// length.
#include "compr/dorvCompr.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "common/console.h"
#include "common/error.h"
#include "common/platform.h"

namespace dorv {
namespace {

// Stream header: 0x10, 0xFB, then the unpacked size as 24 bits big-endian.
constexpr size_t kHeaderSize = 5;
constexpr uint8_t kMagic0 = 0x10;
constexpr uint8_t kMagic1 = 0xFB;

// First control byte of each command form.
constexpr uint8_t kForm2 = 0x80;    // b0 b1 b2: length 4..67, offset 1..16384
constexpr uint8_t kForm3 = 0xC0;    // b0 b1 b2 b3: length 5..1028, offset 1..131072
constexpr uint8_t kLiteral = 0xE0;  // b0: 4..112 literal bytes, no copy
constexpr uint8_t kEnd = 0xFC;      // b0: 0..3 literal bytes, ends the stream

// Encoder constants.
constexpr size_t kPairCount = 65536;  // one table slot per ordered byte pair
constexpr size_t kWindow = 131072;    // ring size; candidates lie less than this far back
constexpr size_t kRingMask = kWindow - 1;
constexpr int kChainLimit = 50;           // candidates examined per position
constexpr size_t kMinMatch = 3;
constexpr size_t kMaxMatch = 1028;
constexpr size_t kFarLimit3 = 1024;       // farthest offset of a 3-byte match
constexpr size_t kFarLimit4 = 16384;      // farthest offset of a 4-byte match
constexpr size_t kMaxLiteralRun = 112;
constexpr size_t kForm1MaxLen = 10, kForm1MaxOff = 1024;
constexpr size_t kForm2MaxLen = 67, kForm2MaxOff = 16384;

// One decoded command: `size` command bytes, then `literals` literal bytes, then a copy of
// `length` bytes from `offset` bytes back (length 0: no copy).
struct TCommand {
  size_t size = 0;
  size_t literals = 0;
  size_t length = 0;
  size_t offset = 0;
};

// Decodes the command at `p` (control byte below kEnd) with `avail` bytes left in the stream.
// False when its command bytes run past the stream.
bool ParseCommand(const uint8_t* p, size_t avail, TCommand& cmd) {
  const uint8_t b0 = p[0];
  if (b0 < kForm2) {
    if (avail < 2) return false;
    cmd.size = 2;
    cmd.literals = b0 & 3;
    cmd.length = ((b0 >> 2) & 7) + 3;
    cmd.offset = ((size_t{b0} >> 5 & 3) << 8 | p[1]) + 1;
  } else if (b0 < kForm3) {
    if (avail < 3) return false;
    cmd.size = 3;
    cmd.literals = p[1] >> 6;
    cmd.length = (b0 & 0x3F) + 4;
    cmd.offset = ((size_t{p[1]} & 0x3F) << 8 | p[2]) + 1;
  } else if (b0 < kLiteral) {
    if (avail < 4) return false;
    cmd.size = 4;
    cmd.literals = b0 & 3;
    cmd.length = ((size_t{b0} >> 2 & 3) << 8 | p[3]) + 5;
    cmd.offset = ((size_t{b0} >> 4 & 1) << 16 | size_t{p[1]} << 8 | p[2]) + 1;
  } else {
    cmd.size = 1;
    cmd.literals = (size_t{b0} - kLiteral + 1) * 4;
    cmd.length = 0;
    cmd.offset = 0;
  }
  return true;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Appends `length` bytes at `dst`, each read `offset` bytes back as it stands at that moment:
// the effect of CopyBytes(dst - offset, dst, length), in blocks where the bytes allow.
// The copy repeats a period of `offset` bytes, so any multiple of the period is one too: after
// the first `step` bytes (a multiple of `offset`, at least 8) every 8-byte block can be read
// `step` bytes back, from bytes written before it.
void CopyMatch(uint8_t* dst, size_t offset, size_t length) {
  const uint8_t* src = dst - offset;
  if (offset >= length) {
    std::memcpy(dst, src, length);  // no overlap
    return;
  }
  if (offset == 1) {
    std::memset(dst, *src, length);
    return;
  }
  size_t step = offset;
  while (step < 8) step += offset;
  size_t i = 0;
  for (; i < step && i < length; ++i) dst[i] = src[i];
  for (; i + 8 <= length; i += 8) std::memcpy(dst + i, dst + i - step, 8);
  for (; i < length; ++i) dst[i] = dst[i - step];
}

// Fast forms of the copies for the middle of the output, where at least kSlack bytes of room
// follow the bytes to write: they write whole blocks and so may fill up to kSlack - 1 bytes past
// the end with bytes that later commands overwrite.
constexpr size_t kSlack = 16;

// Copies `n` bytes from `src` to `dst` in 16-byte blocks, reading and writing up to 15 bytes
// more; `src` lies in another buffer or at least 16 bytes before `dst`.
void CopyBlocks(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; i += 16) std::memcpy(dst + i, src + i, 16);
}

// CopyMatch in blocks of 8 or 16 bytes.
void CopyMatchBlocks(uint8_t* dst, size_t offset, size_t length) {
  if (offset >= 16) {
    CopyBlocks(dst, dst - offset, length);
    return;
  }
  size_t step = offset;
  size_t i = 0;
  if (offset < 8) {
    const uint8_t* src = dst - offset;
    while (step < 8) step += offset;
    for (; i < step; ++i) dst[i] = src[i];
  }
  for (; i < length; i += 8) std::memcpy(dst + i, dst + i - step, 8);
}

// Length of the match between `a` (earlier) and `b`, whose first two bytes agree, counted up to
// `limit` bytes; compares a machine word at a time.
size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t limit) {
  size_t k = 2;
  while (k + 8 <= limit) {
    const uint64_t diff = Load64(a + k) ^ Load64(b + k);
    if (diff != 0) {
      const int bits = std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                  : std::countl_zero(diff);
      return k + static_cast<size_t>(bits) / 8;
    }
    k += 8;
  }
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

// Writes the literals from `s` up to `end` in runs of 4 to 112 bytes (multiples of 4) while 4
// or more are left; returns the new `s`.
size_t PutLiteralRuns(const uint8_t* in, size_t s, size_t end, uint8_t*& out) {
  while (end - s >= 4) {
    const size_t r = std::min((end - s) / 4, kMaxLiteralRun / 4);
    *out++ = static_cast<uint8_t>(kLiteral + r - 1);
    std::memcpy(out, in + s, 4 * r);
    out += 4 * r;
    s += 4 * r;
  }
  return s;
}

// Writes a copy of `len` bytes from `off` bytes back in the shortest form that holds it, with
// its `n` (0..3) literal bytes from `lit`.
void PutMatch(size_t len, size_t off, const uint8_t* lit, size_t n, uint8_t*& out) {
  const size_t f = off - 1;
  if (len <= kForm1MaxLen && off <= kForm1MaxOff) {
    *out++ = static_cast<uint8_t>(((f >> 8) << 5) + ((len - 3) << 2) + n);
    *out++ = static_cast<uint8_t>(f & 0xFF);
  } else if (len <= kForm2MaxLen && off <= kForm2MaxOff) {
    *out++ = static_cast<uint8_t>(kForm2 + (len - 4));
    *out++ = static_cast<uint8_t>((n << 6) + (f >> 8));
    *out++ = static_cast<uint8_t>(f & 0xFF);
  } else {
    *out++ = static_cast<uint8_t>(kForm3 + ((f >> 16) << 4) + (((len - 5) >> 8) << 2) + n);
    *out++ = static_cast<uint8_t>((f >> 8) & 0xFF);
    *out++ = static_cast<uint8_t>(f & 0xFF);
    *out++ = static_cast<uint8_t>((len - 5) & 0xFF);
  }
  if (n > 0) std::memcpy(out, lit, n);
  out += n;
}

// The stream bytes a decoding can use when the header declares `d` bytes: every command that
// is carried out takes at most 5 stream bytes per 4 output bytes, and the command that ends the
// decoding at most 113 more. Bytes past this never change the result.
size_t UsableStreamLength(size_t d) { return kHeaderSize + d + d / 4 + 256; }

}  // namespace

void CopyBytes(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = src[i];
}

std::vector<uint8_t> Decompress(const uint8_t* stream, size_t len) {
  if (len < kHeaderSize) return {};
  const size_t d = size_t{stream[2]} << 16 | size_t{stream[3]} << 8 | stream[4];
  std::vector<uint8_t> result(d);  // bytes the stream does not produce stay zero
  uint8_t* const out = result.data();
  size_t o = 0;
  size_t p = kHeaderSize;
  while (p < len && stream[p] < kEnd) {
    TCommand cmd;
    if (!ParseCommand(stream + p, len - p, cmd)) break;
    const size_t lit_at = p + cmd.size;
    if (len - lit_at < cmd.literals) break;               // literals past the stream
    if (d - o < cmd.literals + cmd.length) break;         // output past D
    if (cmd.offset > o + cmd.literals) break;             // copy before the output's start
    if (d - o >= cmd.literals + cmd.length + kSlack && len - lit_at >= cmd.literals + kSlack) {
      CopyBlocks(out + o, stream + lit_at, cmd.literals);
      o += cmd.literals;
      if (cmd.length > 0) CopyMatchBlocks(out + o, cmd.offset, cmd.length);
    } else {
      if (cmd.literals > 0) std::memcpy(out + o, stream + lit_at, cmd.literals);
      o += cmd.literals;
      if (cmd.length > 0) CopyMatch(out + o, cmd.offset, cmd.length);
    }
    o += cmd.length;
    p = lit_at + cmd.literals;
  }
  // Up to kSlack - 1 bytes past the output may hold block overrun: unproduced bytes are zero.
  if (o < d) std::memset(out + o, 0, std::min(d - o, kSlack));
  if (p < len && stream[p] >= kEnd) {
    const size_t n = stream[p] & 3;
    // Literals that are missing or do not fit are not added.
    if (n > 0 && len - p - 1 >= n && d - o >= n) {
      std::memcpy(out + o, stream + p + 1, n);
      o += n;
    }
  }
  if (o != d) {
    std::string warning = "Warning: bad length? ";
    warning += std::to_string(o);
    warning += " instead of ";
    warning += std::to_string(d);
    ConsoleLine(warning);
  }
  return result;
}

size_t CompressBound(size_t n) { return n + (n + kMaxLiteralRun - 1) / kMaxLiteralRun + 6; }

size_t Compress(const uint8_t* in, size_t n, uint8_t* out) {
  // Positions are signed 32-bit values in the tables.
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw TDorvError("Cannot compress more than 2147483647 bytes at once");
  }
  uint8_t* const start = out;
  *out++ = kMagic0;
  *out++ = kMagic1;
  *out++ = static_cast<uint8_t>(n >> 16);
  *out++ = static_cast<uint8_t>(n >> 8);
  *out++ = static_cast<uint8_t>(n);

  std::vector<int32_t> pair_last(kPairCount, -1);  // latest start of each byte pair
  std::vector<int32_t> ring(kWindow, -1);          // previous start of the same pair
  size_t s = 0;  // first input byte not yet written out
  for (size_t i = 0; i < n; ++i) {
    // Enter i; past the input a zero stands for the second byte of the pair.
    const size_t pair = size_t{in[i]} << 8 | (i + 1 < n ? in[i + 1] : 0);
    const int32_t first = pair_last[pair];
    ring[i & kRingMask] = first;
    pair_last[pair] = static_cast<int32_t>(i);
    if (i < s) continue;  // inside a match already written

    // Longest match among the candidates, the nearest among equally long ones.
    const size_t limit = std::min(kMaxMatch, n - i);
    size_t best = 0, best_off = 0;
    if (limit >= kMinMatch) {
      int32_t c = first;
      for (int tried = 0; c >= 0 && i - static_cast<size_t>(c) < kWindow && tried < kChainLimit;
           ++tried) {
        const size_t cand = static_cast<size_t>(c);
        // The next candidate is fetched before this one is compared, so that the two memory
        // reads overlap instead of waiting on each other.
        const int32_t next = ring[cand & kRingMask];
        // Only a candidate that agrees at byte `best` can be longer than the best.
        if (in[cand + best] == in[i + best]) {
          const size_t k = MatchLength(in + cand, in + i, limit);
          if (k > best) {
            best = k;
            best_off = i - cand;
            if (best == limit) break;  // no later candidate can be longer
          }
        }
        c = next;
      }
    }
    if (best < kMinMatch || (best == 3 && best_off > kFarLimit3) ||
        (best == 4 && best_off > kFarLimit4)) {
      continue;  // byte i stays pending as a literal
    }
    s = PutLiteralRuns(in, s, i, out);
    PutMatch(best, best_off, in + s, i - s, out);
    s = i + best;
  }
  s = PutLiteralRuns(in, s, n, out);
  *out++ = static_cast<uint8_t>(kEnd + (n - s));
  if (n > s) std::memcpy(out, in + s, n - s);
  out += n - s;
  return static_cast<size_t>(out - start);
}

std::vector<uint8_t> Compress(const uint8_t* in, size_t n) {
  std::vector<uint8_t> out(CompressBound(n));
  out.resize(Compress(in, n, out.data()));
  return out;
}

bool IsCompressed(const std::string& file_name) {
  TFile f(file_name, TOpenMode::kRead);
  uint8_t head[2];
  return f.Read(head, 2) == 2 && head[0] == kMagic0 && head[1] == kMagic1;
}

// Both file operations open the file for reading and writing before they read it, so a file
// that may not be rewritten fails with "Cannot open file"; it is closed again before the new
// contents replace it.

namespace {

// The bytes of compressed file `f` that a decoding to its D bytes can use; false when the file
// is too short to hold D.
bool ReadStream(TFile& f, std::vector<uint8_t>& stream) {
  const int64_t size = f.Size();
  uint8_t head[kHeaderSize];
  if (f.Read(head, kHeaderSize) < kHeaderSize) return false;
  const size_t d = size_t{head[2]} << 16 | size_t{head[3]} << 8 | head[4];
  stream.resize(static_cast<size_t>(
      std::min<int64_t>(size, static_cast<int64_t>(UsableStreamLength(d)))));
  f.Seek(0);
  f.ReadBuffer(stream.data(), stream.size());
  return true;
}

}  // namespace

void DecompressFileInto(const std::string& file_name, TFile& out) {
  std::vector<uint8_t> stream;
  {
    TFile f(file_name, TOpenMode::kRead);
    if (!ReadStream(f, stream)) {
      f.Seek(0);  // no size to decode to: the bytes as they are
      out.CopyFrom(f, f.Size());
      out.Seek(0);
      return;
    }
  }
  const std::vector<uint8_t> data = Decompress(stream.data(), stream.size());
  stream = {};
  out.WriteBuffer(data.data(), data.size());
  out.Seek(0);
}

void DecompressFile(const std::string& file_name) {
  if (!IsCompressed(file_name)) return;
  std::vector<uint8_t> stream;
  {
    TFile f(file_name, TOpenMode::kReadWrite);
    if (!ReadStream(f, stream)) return;  // no size to decode to: left as it is
  }
  const std::vector<uint8_t> data = Decompress(stream.data(), stream.size());
  stream = {};
  WriteWholeFile(file_name, data.data(), data.size());
}

void CompressFile(const std::string& file_name) {
  if (IsCompressed(file_name)) return;
  std::vector<uint8_t> data;
  {
    TFile f(file_name, TOpenMode::kReadWrite);
    const int64_t size = f.Size();
    if (size > static_cast<int64_t>(kMaxUnpackedSize)) {
      std::string msg = "Cannot compress file ";
      msg += file_name;
      msg += ": its ";
      msg += std::to_string(size);
      msg += " bytes are more than the 16777215 a compressed file can hold";
      throw TDorvError(msg);
    }
    data.resize(static_cast<size_t>(size));
    f.ReadBuffer(data.data(), data.size());
  }
  const std::vector<uint8_t> packed = Compress(data.data(), data.size());
  data = {};
  WriteWholeFile(file_name, packed.data(), packed.size());
}

}  // namespace dorv
