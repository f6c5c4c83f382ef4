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
#include <memory>

#include "common/console.h"
#include "common/error.h"
#include "common/platform.h"

namespace dorv {
namespace {

// Stream header: 0x10, 0xFB, then the unpacked size as 24 bits big-endian.
constexpr size_t kHeaderSize = kStreamHeader;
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
constexpr size_t kSlack = 32;
// Stream bytes the fast loop may read from a command's start: up to 4 command bytes and a
// 16-byte block of its literals (a longer literal run checks its own length).
constexpr size_t kFastRead = 20;

// Fixed-size block copies; source and destination may overlap, and the block is read whole
// before it is written.
inline void Copy8(uint8_t* dst, const uint8_t* src) {
  uint64_t a;
  std::memcpy(&a, src, 8);
  std::memcpy(dst, &a, 8);
}
inline void Copy16(uint8_t* dst, const uint8_t* src) {
  uint64_t a, b;
  std::memcpy(&a, src, 8);
  std::memcpy(&b, src + 8, 8);
  std::memcpy(dst, &a, 8);
  std::memcpy(dst + 8, &b, 8);
}

// Copies `n` bytes from `src` to `dst` in 16-byte blocks, reading and writing up to 15 bytes
// more; `src` lies in another buffer or at least 16 bytes before `dst`.
void CopyBlocks(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; i += 16) Copy16(dst + i, src + i);
}

// CopyMatch in blocks, with up to kSlack - 1 bytes of overrun. A block may be read from `dst -
// offset` whenever every byte it needs lies before the block: when the offset is at least the
// length (all of them lie before `dst`), or at least the block size (they lie in earlier
// blocks). Shorter offsets repeat a period: after the first `step` bytes (a multiple of the
// offset, at least 8) every 8-byte block is read `step` bytes back.
inline void CopyMatchBlocks(uint8_t* dst, size_t offset, size_t length) {
  const uint8_t* src = dst - offset;
  if (offset >= length || offset >= 16) [[likely]] {
    // Most copies are at most 32 bytes long: two blocks, no loop.
    Copy16(dst, src);
    Copy16(dst + 16, src + 16);
    for (size_t i = 32; i < length; i += 16) Copy16(dst + i, src + i);
    return;
  }
  if (offset >= 8) {
    for (size_t i = 0; i < length; i += 8) Copy8(dst + i, src + i);
    return;
  }
  if (offset == 1) {
    const uint64_t v = 0x0101010101010101ULL * *src;
    for (size_t i = 0; i < length; i += 8) std::memcpy(dst + i, &v, 8);
    return;
  }
  size_t step = offset;
  while (step < 8) step += offset;
  for (size_t i = 0; i < step; ++i) dst[i] = src[i];
  for (size_t i = step; i < length; i += 8) Copy8(dst + i, dst + i - step);
}

// How the command forms spread their fields over the control byte b0 and the word w of the
// next four stream bytes (b1 b2 b3 b4, big-endian), so that one table lookup by b0 decodes
// any of them without branching: literal count n = NBase + (w >> 30 & NMask), copy length =
// LenBase + (w >> 8 & LenMask), copy offset = OffBase + (w >> OffShift & OffMask). Size is the
// count of command bytes, and Next = Size + NBase, so that the next command lies Next + (w >>
// 30 & NMask) bytes on.
struct TForm {
  uint32_t OffBase = 0;
  uint32_t OffMask = 0;
  uint16_t LenBase = 0;
  uint8_t LenMask = 0;
  uint8_t OffShift = 0;
  uint8_t NBase = 0;
  uint8_t NMask = 0;
  uint8_t Size = 0;
  uint8_t Next = 0;
};

struct TFormTable {
  TForm Forms[kEnd];
  constexpr TFormTable() {
    for (uint32_t b0 = 0; b0 < kEnd; ++b0) {
      TForm& f = Forms[b0];
      if (b0 >= kLiteral) {  // b0: literals only; a copy of length 0 from offset 0 does nothing
        f = {0, 0, 0, 0, 0, static_cast<uint8_t>((b0 - kLiteral + 1) * 4), 0, 1};
      } else if (b0 < kForm2) {  // b0 b1: n in b0, offset's high bits in b0, low byte b1
        f = {((b0 & 0x60) << 3) + 1, 0xFF, static_cast<uint16_t>((b0 >> 2 & 7) + 3), 0, 24,
             static_cast<uint8_t>(b0 & 3), 0, 2};
      } else if (b0 < kForm3) {  // b0 b1 b2: n in b1's top bits, offset in b1 b2
        f = {1, 0x3FFF, static_cast<uint16_t>((b0 & 0x3F) + 4), 0, 16, 0, 3, 3};
      } else {  // b0 b1 b2 b3: offset's bit 16 in b0, b1 b2; length's high bits in b0, b3
        f = {((b0 & 0x10) << 12) + 1, 0xFFFF, static_cast<uint16_t>(((b0 & 0x0C) << 6) + 5),
             0xFF, 16, static_cast<uint8_t>(b0 & 3), 0, 4};
      }
      f.Next = static_cast<uint8_t>(f.Size + f.NBase);
    }
  }
};

constexpr TFormTable kForms;

uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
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

}  // namespace

// Every command that is carried out takes at most 5 stream bytes per 4 output bytes, and the
// command that ends the decoding at most 113 more.
size_t UsableStreamLength(size_t declared) { return kHeaderSize + declared + declared / 4 + 256; }

namespace {

// A stream being checked: where the walk stands in it and in the output it would produce.
struct TWalk {
  const uint8_t* Stream = nullptr;
  size_t Len = 0;
  size_t D = 0;
  size_t O = 0;
  size_t P = kHeaderSize;
};

constexpr size_t kFastCheck = 4 + kMaxLiteralRun + 1;  // command bytes and literals, at most

// One command whose bytes and literals lie well inside the stream and that is sound: steps
// past it and gives true. Anything else: false, nothing changed.
inline bool FastStep(TWalk& w) {
  if (w.Len - w.P < kFastCheck) return false;
  const size_t b0 = w.Stream[w.P];
  if (b0 >= kEnd) return false;
  const TForm& f = kForms.Forms[b0];
  const uint32_t bits = LoadBE32(w.Stream + w.P + 1);
  const size_t n_more = bits >> 30 & f.NMask;
  const size_t n = f.NBase + n_more;
  const size_t length = f.LenBase + (bits >> 8 & f.LenMask);
  const size_t offset = f.OffBase + (bits >> f.OffShift & f.OffMask);
  if ((w.D - w.O < n + length) | (offset > w.O + n)) return false;
  w.O += n + length;
  w.P += f.Next + n_more;
  return true;
}

// The rest of the walk, one careful command at a time, naming the first fault.
TStreamCheck FinishWalk(TWalk& w) {
  TStreamCheck r;
  r.Declared = w.D;
  const uint8_t* stream = w.Stream;
  const size_t len = w.Len, d = w.D;
  size_t o = w.O, p = w.P;
  while (p < len && stream[p] < kEnd) {
    TCommand cmd;
    const char* bad = nullptr;
    if (!ParseCommand(stream + p, len - p, cmd)) {
      bad = "its bytes run past the end of the data";
    } else if (len - (p + cmd.size) < cmd.literals) {
      bad = "its literal bytes run past the end of the data";
    } else if (d - o < cmd.literals + cmd.length) {
      bad = "it would make the data longer than the declared size";
    } else if (cmd.offset > o + cmd.literals) {
      bad = "it copies from before the start of the data";
    }
    if (bad) {
      r.Produced = o;
      r.Problem = "the command at byte " + std::to_string(p) + " is malformed: " + bad;
      return r;
    }
    o += cmd.literals + cmd.length;
    p += cmd.size + cmd.literals;
  }
  if (p < len) {
    const size_t n = stream[p] & 3;
    if (n > 0 && len - p - 1 >= n && d - o >= n) o += n;
  }
  r.Produced = o;
  if (o != d) {
    r.Problem = "it decodes to " + std::to_string(o) + " bytes instead of " + std::to_string(d);
    return r;
  }
  r.Sound = true;
  return r;
}

bool StartWalk(const uint8_t* stream, size_t len, TWalk& w, TStreamCheck& r) {
  if (len < kHeaderSize) {
    r = TStreamCheck{};
    r.Problem = "the stream is shorter than its header";
    return false;
  }
  w = TWalk{stream, len, UnpackedSize(stream, len)};
  return true;
}

}  // namespace

TStreamCheck CheckStream(const uint8_t* stream, size_t len) {
  TWalk w;
  TStreamCheck r;
  if (!StartWalk(stream, len, w, r)) return r;
  while (FastStep(w)) {
  }
  return FinishWalk(w);
}

void CheckStreams(const TStreamRef* streams, size_t n, TStreamCheck* checks) {
  TWalk walks[kStreamsAtOnce];
  bool started[kStreamsAtOnce] = {};
  bool going[kStreamsAtOnce] = {};
  n = std::min(n, kStreamsAtOnce);
  size_t active = 0;
  for (size_t i = 0; i < n; ++i) {
    started[i] = StartWalk(streams[i].Data, streams[i].Len, walks[i], checks[i]);
    going[i] = started[i];
    active += going[i];
  }
  // Each step waits on the bytes of the step before it; walks in turn overlap the waits.
  while (active == n) {
    for (size_t i = 0; i < n; ++i) {
      going[i] = FastStep(walks[i]);
      active -= !going[i];
    }
  }
  for (size_t i = 0; i < n; ++i) {
    while (going[i]) going[i] = FastStep(walks[i]);
    if (started[i]) checks[i] = FinishWalk(walks[i]);
  }
}

void CopyBytes(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = src[i];
}

namespace {

// Decodes the commands of a stream into `out` (room for `d` bytes) and returns how many bytes
// they produced; bytes past that are undefined. The fast loop takes every command whose reads
// and block writes fit with room to spare; the careful loop takes the rest near either end and
// stops at the first malformed command.
size_t DecodeCommands(const uint8_t* stream, size_t len, uint8_t* out, size_t d) {
  size_t o = 0;
  size_t p = kHeaderSize;
  while (len - p >= kFastRead) {
    const size_t b0 = stream[p];
    if (b0 >= kEnd) [[unlikely]] break;
    const TForm& f = kForms.Forms[b0];
    const uint32_t w = LoadBE32(stream + p + 1);
    const size_t size = f.Size;
    const size_t n_more = w >> 30 & f.NMask;
    const size_t n = f.NBase + n_more;
    const size_t length = f.LenBase + (w >> 8 & f.LenMask);
    const size_t offset = f.OffBase + (w >> f.OffShift & f.OffMask);
    if ((d - o < n + length + kSlack) | (offset > o + n)) [[unlikely]] break;
    const uint8_t* lit = stream + p + size;
    // Literals: one block for up to 16, which is nearly always enough. (The block written
    // before a long run is found not to fit lies inside the room checked above.)
    Copy16(out + o, lit);
    if (n > 16) [[unlikely]] {
      if (len - p - size < n + 16) break;
      CopyBlocks(out + o + 16, lit + 16, n - 16);
    }
    o += n;
    p += f.Next + n_more;
    CopyMatchBlocks(out + o, offset, length);
    o += length;
  }
  while (p < len && stream[p] < kEnd) {
    TCommand cmd;
    if (!ParseCommand(stream + p, len - p, cmd)) break;
    const size_t lit_at = p + cmd.size;
    if (len - lit_at < cmd.literals) break;        // literals past the stream
    if (d - o < cmd.literals + cmd.length) break;  // output past D
    if (cmd.offset > o + cmd.literals) break;      // copy before the output's start
    if (cmd.literals > 0) std::memcpy(out + o, stream + lit_at, cmd.literals);
    o += cmd.literals;
    if (cmd.length > 0) CopyMatch(out + o, cmd.offset, cmd.length);
    o += cmd.length;
    p = lit_at + cmd.literals;
  }
  if (p < len && stream[p] >= kEnd) {
    const size_t n = stream[p] & 3;
    // Literals that are missing or do not fit are not added.
    if (n > 0 && len - p - 1 >= n && d - o >= n) {
      std::memcpy(out + o, stream + p + 1, n);
      o += n;
    }
  }
  return o;
}

void WarnBadLength(size_t o, size_t d) {
  std::string warning = "Warning: bad length? ";
  warning += std::to_string(o);
  warning += " instead of ";
  warning += std::to_string(d);
  ConsoleLine(warning);
}

}  // namespace

size_t UnpackedSize(const uint8_t* stream, size_t len) {
  if (len < kHeaderSize) return 0;
  return size_t{stream[2]} << 16 | size_t{stream[3]} << 8 | stream[4];
}

void DecompressInto(const uint8_t* stream, size_t len, uint8_t* out) {
  const size_t d = UnpackedSize(stream, len);
  const size_t o = len < kHeaderSize ? 0 : DecodeCommands(stream, len, out, d);
  if (o < d) std::memset(out + o, 0, d - o);  // bytes the stream does not produce are zero
  if (o != d) WarnBadLength(o, d);
}

std::vector<uint8_t> Decompress(const uint8_t* stream, size_t len) {
  std::vector<uint8_t> result(UnpackedSize(stream, len));
  DecompressInto(stream, len, result.data());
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
  return HasStreamMagic(head, f.Read(head, 2));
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
  const size_t d = UnpackedSize(head, kHeaderSize);
  stream.resize(static_cast<size_t>(
      std::min<int64_t>(size, static_cast<int64_t>(UsableStreamLength(d)))));
  f.Seek(0);
  f.ReadBuffer(stream.data(), stream.size());
  return true;
}

}  // namespace

namespace {

// The decoded bytes of a stream, in a buffer of exactly D bytes that is not zeroed first.
struct TDecoded {
  std::unique_ptr<uint8_t[]> Bytes;
  size_t Size = 0;
};

TDecoded DecodeStream(std::vector<uint8_t>& stream) {
  TDecoded out;
  out.Size = UnpackedSize(stream.data(), stream.size());
  out.Bytes.reset(new uint8_t[std::max<size_t>(out.Size, 1)]);
  DecompressInto(stream.data(), stream.size(), out.Bytes.get());
  stream = {};
  return out;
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
  const TDecoded data = DecodeStream(stream);
  out.WriteBuffer(data.Bytes.get(), data.Size);
  out.Seek(0);
}

void CompressFileInto(const std::string& file_name, TFile& out) {
  TFile in(file_name, TOpenMode::kRead);
  const int64_t size = in.Size();
  uint8_t head[2];
  const bool packed = HasStreamMagic(head, in.Read(head, sizeof head));
  in.Seek(0);
  if (packed || !CanCompress(size)) {
    out.CopyFrom(in, size);
    if (!packed) throw TooLargeToCompress(out.Path(), size);
    return;
  }
  std::vector<uint8_t> data(static_cast<size_t>(size));
  in.ReadBuffer(data.data(), data.size());
  const std::vector<uint8_t> stream = Compress(data.data(), data.size());
  data = {};
  out.WriteBuffer(stream.data(), stream.size());
}

void DecompressFile(const std::string& file_name, TSync sync) {
  if (!IsCompressed(file_name)) return;
  std::vector<uint8_t> stream;
  {
    TFile f(file_name, TOpenMode::kReadWrite);
    if (!ReadStream(f, stream)) return;  // no size to decode to: left as it is
  }
  const TDecoded data = DecodeStream(stream);
  WriteWholeFile(file_name, data.Bytes.get(), data.Size, sync);
}

void CopyDecompressed(const std::string& source, const std::string& dest) {
  std::vector<uint8_t> stream;
  {
    TFile f(source, TOpenMode::kRead);
    uint8_t head[2];
    const bool packed = HasStreamMagic(head, f.Read(head, 2));
    f.Seek(0);
    if (!packed || !ReadStream(f, stream)) {
      TReplacingFile out(dest);
      f.Seek(0);
      out.File().CopyFrom(f, f.Size());
      out.Commit();
      return;
    }
  }
  const TDecoded data = DecodeStream(stream);
  WriteWholeFile(dest, data.Bytes.get(), data.Size);
}

void CompressFile(const std::string& file_name, TSync sync) {
  if (IsCompressed(file_name)) return;
  std::vector<uint8_t> data;
  {
    TFile f(file_name, TOpenMode::kReadWrite);
    const int64_t size = f.Size();
    if (!CanCompress(size)) throw TooLargeToCompress(file_name, size);
    data.resize(static_cast<size_t>(size));
    f.ReadBuffer(data.data(), data.size());
  }
  const std::vector<uint8_t> packed = Compress(data.data(), data.size());
  data = {};
  WriteWholeFile(file_name, packed.data(), packed.size(), sync);
}

TDorvError TooLargeToCompress(const std::string& file_name, int64_t size) {
  return TDorvError("Cannot compress file " + file_name + ": its " + std::to_string(size) +
                    " bytes are more than the 16777215 a compressed file can hold");
}

std::vector<uint8_t> ConvertedBytes(std::vector<uint8_t> bytes, bool compress,
                                    const std::string& file_name) {
  if (!compress) {
    // As CopyDecompressed: decoded when compressed and long enough to hold D.
    if (!HasStreamMagic(bytes) || bytes.size() < kHeaderSize) return bytes;
    return Decompress(bytes.data(), bytes.size());
  }
  if (HasStreamMagic(bytes)) return bytes;
  const int64_t size = static_cast<int64_t>(bytes.size());
  if (!CanCompress(size)) throw TooLargeToCompress(file_name, size);
  return Compress(bytes.data(), bytes.size());
}

}  // namespace dorv
