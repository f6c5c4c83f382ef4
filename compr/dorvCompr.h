// The LZ77 codec of the packed file system. A stream is a 5-byte header (0x10 0xFB, then the
// unpacked size D as 24 bits big-endian) followed by commands; each command appends 0 to 112
// literal bytes and then, in three of its forms, copies earlier output. 0xFC..0xFF ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/platform.h"

namespace dorv {

// Largest input the header can describe.
inline constexpr size_t kMaxUnpackedSize = (size_t{1} << 24) - 1;
// True when `size` bytes can be compressed: D describes at most kMaxUnpackedSize.
inline bool CanCompress(int64_t size) { return size <= static_cast<int64_t>(kMaxUnpackedSize); }
// Bytes of a stream's header: the two magic bytes, then D.
inline constexpr size_t kStreamHeader = 5;

// True when the `len` bytes at `bytes` begin with the two magic bytes 0x10 0xFB, the one test
// of compressed data everywhere (files, entries, copies).
inline bool HasStreamMagic(const uint8_t* bytes, size_t len) {
  return len >= 2 && bytes[0] == 0x10 && bytes[1] == 0xFB;
}
inline bool HasStreamMagic(const std::vector<uint8_t>& bytes) {
  return HasStreamMagic(bytes.data(), bytes.size());
}

// Copies `count` bytes from `src` to `dst`, first to last, one at a time: when the ranges
// overlap with dst after src, the copy repeats what it has just written.
void CopyBytes(const uint8_t* src, uint8_t* dst, size_t count);

// Decodes a stream of `len` bytes whose header is present (not checked). The result always has
// D bytes; bytes the stream did not produce are zero. Never reads outside the stream nor writes
// outside the result, whatever the input: a malformed command (bytes or literals past the
// stream, a copy from before the output's start, output past D) stops the decoding before any
// of it is carried out; end-command literals that are missing or do not fit are dropped. When
// the produced length o differs from D, prints "Warning: bad length? <o> instead of <D>" on the
// console only. A stream shorter than the header gives an empty result.
std::vector<uint8_t> Decompress(const uint8_t* stream, size_t len);
// D, the size a stream of `len` bytes declares; 0 for a stream shorter than the header.
size_t UnpackedSize(const uint8_t* stream, size_t len);
// Decompress into `out`, which has room for UnpackedSize(stream, len) bytes and may hold
// anything before: the same bytes, the same warning.
void DecompressInto(const uint8_t* stream, size_t len, uint8_t* out);

// What a decoding of a stream would give, found without producing the bytes.
struct TStreamCheck {
  bool Sound = false;    // no malformed command, and exactly the declared size produced
  size_t Declared = 0;   // D, from the header
  size_t Produced = 0;   // bytes the decoder would produce
  std::string Problem;   // why it is not sound; "" when it is
};
// Walks the commands of a stream as Decompress does, with the same rules for a malformed
// command, but writes nothing and prints nothing. A stream that reaches D and then simply ends
// is sound; one shorter than the header is not.
TStreamCheck CheckStream(const uint8_t* stream, size_t len);
// CheckStream of up to kStreamsAtOnce streams at once (more are not looked at), faster than
// one after the other.
struct TStreamRef {
  const uint8_t* Data = nullptr;
  size_t Len = 0;
};
inline constexpr size_t kStreamsAtOnce = 4;
void CheckStreams(const TStreamRef* streams, size_t n, TStreamCheck* checks);
// The most stream bytes a decoding to `declared` bytes can use; bytes past this change nothing.
size_t UsableStreamLength(size_t declared);

// Room the encoder needs for `n` input bytes: n + ceil(n / 112) + 6.
size_t CompressBound(size_t n);
// Encodes `n` bytes into `out` (CompressBound(n) bytes of room) as one whole stream; returns
// the number of bytes written. Only the low 24 bits of `n` reach the header. Throws TDorvError
// for more than 2^31 - 1 bytes, which the encoder's position tables cannot hold.
size_t Compress(const uint8_t* in, size_t n, uint8_t* out);
std::vector<uint8_t> Compress(const uint8_t* in, size_t n);

// True when the file has at least two bytes and they are 0x10 0xFB. Throws "Cannot open file …"
// when it cannot be opened.
bool IsCompressed(const std::string& file_name);
// Replaces a compressed file by its decoded contents (a D-byte file); leaves any other file
// untouched, and also a compressed one too short to hold D (2 to 4 bytes). The file is opened
// for reading and writing first ("Cannot open file …" when it may not be written), then
// rewritten through a temporary beside it: on failure the old file stays. Bytes past what a
// decoding to D bytes can use are not read.
void DecompressFile(const std::string& file_name, TSync sync = TSync::kFlushed);
// Writes the decoded contents of compressed file `file_name` into `out` at its position (the
// bytes as they are when the file is too short to hold D), then seeks `out` to 0. The file is
// only read.
void DecompressFileInto(const std::string& file_name, TFile& out);
// Writes into `out` at its position what CompressFile would leave in a copy of `file_name`:
// its bytes compressed, or as they are when compressed already. Bytes too many to compress are
// written as they are, then TooLargeToCompress (naming `out`) is thrown. The file is only read.
void CompressFileInto(const std::string& file_name, TFile& out);
// Writes `source` as the whole new content of `dest`, through a temporary beside it: decoded
// when it is compressed (and long enough to hold D), else unchanged. One read of the source, one
// write of the result; on failure `dest` stays as it was. Throws "Cannot open file …" for the
// source and the errors of the write.
void CopyDecompressed(const std::string& source, const std::string& dest);
// Replaces an uncompressed file by its encoded form; leaves a compressed file untouched. Opened
// and rewritten as DecompressFile does. A file of 16,777,216 bytes or more cannot be described:
// it is left unchanged and TooLargeToCompress is thrown.
void CompressFile(const std::string& file_name, TSync sync = TSync::kFlushed);
// "Cannot compress file <file_name>: its <size> bytes are more than the 16777215 a compressed
// file can hold", without an OS cause.
TDorvError TooLargeToCompress(const std::string& file_name, int64_t size);
// What a file holding `bytes` holds after CompressFile (`compress`) or after CopyDecompressed
// (else), worked out in memory with the same rules; a file too large to compress throws
// TooLargeToCompress naming `file_name`.
std::vector<uint8_t> ConvertedBytes(std::vector<uint8_t> bytes, bool compress,
                                    const std::string& file_name);

}  // namespace dorv
