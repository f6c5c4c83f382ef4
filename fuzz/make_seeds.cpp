// Writes the seed corpora of the fuzz targets: small valid inputs built byte by byte (and
// through the encoder and the fresh-index writer), one folder per target below the folder
// given on the command line.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/dorvint.h"
#include "compr/dorvCompr.h"
#include "fat/dorvFATclass.h"

namespace {

namespace fs = std::filesystem;

void Put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string LE(uint32_t v) {
  uint8_t b[4];
  dorv::PutLE32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

std::string BE(uint32_t v) {
  uint8_t b[4];
  dorv::PutBE32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

std::string Packed(const std::string& s) {
  std::vector<uint8_t> v =
      dorv::Compress(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return std::string(v.begin(), v.end());
}

// Sample contents: text, repeats near and far, bytes of every value.
std::vector<std::string> Samples() {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string far = all + std::string(300, 'x') + all;
  std::string runs;
  for (int i = 0; i < 40; ++i) runs += std::string(static_cast<size_t>(i % 7 + 1), 'a' + i % 5);
  return {"", "a", "abcabcabcabcabc", "hello, hello, hello world\r\n", all, far, runs,
          std::string(2000, 'z')};
}

struct TEntry {
  std::string Name;
  std::string Data;
};

// An archive as the writer lays it out: data from the header size rounded up to 256, every
// region on a multiple of 256.
std::string Archive(const std::vector<TEntry>& entries) {
  uint32_t header = 16;
  for (const TEntry& e : entries) header += 9 + static_cast<uint32_t>(e.Name.size());
  auto round = [](uint32_t v) { return (v + 255) / 256 * 256; };
  std::string dir;
  std::string body;
  uint32_t at = round(header);
  for (const TEntry& e : entries) {
    dir += BE(at) + BE(static_cast<uint32_t>(e.Data.size())) + e.Name + '\0';
    std::string region = e.Data;
    region.resize(round(static_cast<uint32_t>(e.Data.size())), '\0');
    body += region;
    at += static_cast<uint32_t>(region.size());
  }
  std::string head = dir;
  head.resize(round(header) - 16, '\0');
  std::string out = "BIGF" + LE(round(header) + static_cast<uint32_t>(body.size())) +
                    BE(static_cast<uint32_t>(entries.size())) + BE(header) + head + body;
  return out;
}

std::string Index(uint32_t entry_size, const std::vector<std::string>& archives,
                  const std::vector<std::string>& names) {
  std::string out = "BFAT" + LE(0) + LE(static_cast<uint32_t>(archives.size()));
  for (const std::string& a : archives) {
    std::string slot = a;
    slot.resize(16, '\0');
    out += slot;
  }
  out += LE(0xFFFFFFFFu) + LE(entry_size) + LE(static_cast<uint32_t>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    uint64_t key = dorv::NameKey(names[i]);
    std::string rec = LE(static_cast<uint32_t>(key)) + LE(static_cast<uint32_t>(key >> 32)) +
                      LE(static_cast<uint32_t>(i)) + LE(100 + static_cast<uint32_t>(i)) +
                      std::string{static_cast<char>(i % 2), static_cast<char>(i % 3 == 0), 0, 0} +
                      LE(0);
    rec.resize(entry_size, '\0');
    out += rec;
  }
  return out + LE(0xFFFFFFFFu);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUTDIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  const std::vector<std::string> samples = Samples();

  // Codec: streams made by the encoder, a hand-made stream, and raw samples.
  int n = 0;
  for (const std::string& s : samples) {
    Put(root / "codec", "packed" + std::to_string(n), Packed(s));
    Put(root / "codec", "raw" + std::to_string(n++), s);
  }
  Put(root / "codec", "short-header", std::string("\x10\xFB\x00\x00\x03", 5) + "\xE0");

  // Index: a fresh index, and small ones with 16-, 20- and 24-byte records.
  const fs::path fresh = root / "fat" / "fresh";
  fs::create_directories(root / "fat");
  dorv::NewFatFile(fresh.string());
  for (uint32_t size : {16u, 20u, 24u}) {
    Put(root / "fat", "index" + std::to_string(size),
        Index(size, {"zdata_00.big", "zdata_01.big"}, {"data/a.txt", "b", "data/text/t_12.txt"}));
  }

  // Archives: empty, one entry, several with paths, a compressed entry, an entry without
  // data, and a whole archive stored compressed.
  std::vector<TEntry> several = {{"data/a.txt", samples[3]},
                                 {"data/b.bin", samples[4]},
                                 {"c.dat", Packed(samples[6])},
                                 {"setplays.big", "x"}};
  Put(root / "big_directory", "empty", Archive({}));
  Put(root / "big_directory", "one", Archive({{"a", "abc"}}));
  Put(root / "big_directory", "several", Archive(several));
  std::string no_data = Archive({{"gone", ""}, {"here", "abc"}});
  no_data.replace(16, 4, BE(0));
  Put(root / "big_directory", "no-data", no_data);
  Put(root / "big_directory", "packed-whole", Packed(Archive(several)));

  // Index records: one byte of name length, the name, the entry data.
  auto record = [](const std::string& name, const std::string& data) {
    return std::string(1, static_cast<char>(name.size())) + name + data;
  };
  Put(root / "fat_entry", "plain", record("data/a.txt", samples[3]));
  Put(root / "fat_entry", "packed", record("data/b.txt", Packed(samples[6])));
  Put(root / "fat_entry", "ball", record("ball____model58__1.o", std::string(50, 'b')));
  Put(root / "fat_entry", "player", record("PLAYER____MODEL60_0.O", Packed(samples[5])));
  Put(root / "fat_entry", "setplays", record("SetPlays.big", Packed(samples[2])));
  Put(root / "fat_entry", "short", record("x", std::string("\x10\xFB\x01", 3)));

  // Scripts (run where a.dat, b.dat and c exist, with registry key Dorv).
  Put(root / "script", "tasks",
      "; tasks\nset %D%, string{a.dat}\nmountfs fs\nmountbig extra.big, x\n"
      "-r data_ball.dat|c, %D%\n-a kit.dat, b.dat, x\n-ar crowd.dat, c\n"
      "-e setup.ini, out.ini\n-r data_ball.dat, b.dat\n");
  Put(root / "script", "copies",
      "-cp copy1.dat, a.dat\n-cp copy2.dat|c, a.dat\n-cp copy3.dat, b.dat\n"
      "-cp a.dat|c, a.dat\n-cp new.dat, missing.dat\n-e x, y\n");
  Put(root / "script", "registry",
      "set %R%, registry{HKEY_LOCAL_MACHINE:Dorv:Game}\nset %S%, Registry {hkey_local_machine:"
      "Dorv:Dir}\nset %E%, registry{HKCU:Dorv:Dir}\nmountfs %S%\n-r %R%, %R%\n");
  Put(root / "script", "quotes",
      "set 'a,b', string{\"x,y\"}\n-r 'a, b', \"c\"\nmountfs a, b\nmountfs again\n"
      "mountbig p, i\nmountbig p\n-a n, c, i, z\n-a n2, c, nope\r\n\x1a" "-r q, c\n");
  Put(root / "script", "bad-set", "set %X%\n-r a, c\n");
  Put(root / "script", "growing",
      "set A, string{AA}\nset AA, string{AAAA}\nset B, string{A A A A A A A A}\n-e B, c\n");
  return 0;
}
