// Code snapshots: zip archives written here byte by byte, read back under the size bounds.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/code_snapshot.h"

namespace morvane::jobs {
namespace {

struct ZipEntry {
  std::string name;
  std::string data;  // the content before compression
  bool deflate = false;
  std::optional<uint32_t> declared_size;  // what the headers claim instead of data.size()
  std::optional<uint32_t> crc;            // a wrong CRC-32 instead of the real one
  uint16_t flags = 0;                     // bit 0 encrypted, bit 11 UTF-8 name
  std::optional<uint16_t> method;         // overrides stored (0) / Deflate (8)
};

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}

// Raw Deflate of `size` bytes of `fill`, streamed so that large inputs never sit in memory.
std::string deflate_fill(char fill, uint64_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string chunk(1 << 20, fill), out;
  char buf[1 << 16];
  uint64_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const uint64_t n = left < chunk.size() ? left : chunk.size();
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

std::string deflate_text(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Packed {
  std::string payload;
  uint32_t crc;
  uint32_t size;
};

std::string make_zip(const std::vector<ZipEntry>& entries, const std::vector<Packed>& packed) {
  std::string out, central;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    const Packed& p = packed[i];
    const uint16_t method = e.method.value_or(e.deflate ? 8 : 0);
    const uint32_t offset = static_cast<uint32_t>(out.size());
    auto common = [&](std::string& s) {
      put16(s, 20);
      put16(s, e.flags);
      put16(s, method);
      put16(s, 0);
      put16(s, 0x21);
      put32(s, e.crc.value_or(p.crc));
      put32(s, static_cast<uint32_t>(p.payload.size()));
      put32(s, e.declared_size.value_or(p.size));
      put16(s, static_cast<uint16_t>(e.name.size()));
      put16(s, 0);
    };
    put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += p.payload;
    put32(central, 0x02014b50);
    put16(central, 20);
    common(central);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += e.name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::vector<Packed> packed;
  for (const ZipEntry& e : entries) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    packed.push_back({e.deflate ? deflate_text(e.data) : e.data, crc, static_cast<uint32_t>(e.data.size())});
  }
  return make_zip(entries, packed);
}

struct SnapshotCase {
  const char* what;
  std::vector<ZipEntry> entries;
  SnapshotMap expected;
};

class Snapshot : public testing::TestWithParam<SnapshotCase> {};

TEST_P(Snapshot, ReadsArchive) { EXPECT_EQ(unpack_code_snapshot(make_zip(GetParam().entries)), GetParam().expected); }

const std::string kBig(1 << 20, 'a');

INSTANTIATE_TEST_SUITE_P(
    Archives, Snapshot,
    testing::Values(
        SnapshotCase{"stored and deflated files",
                     {{"a.py", "print(1)\n"}, {"models/b.sql", "select 1", true}},
                     {{"a.py", "print(1)\n"}, {"models/b.sql", "select 1"}}},
        SnapshotCase{"directory entry skipped, file keyed by its full name",
                     {{"dir/", ""}, {"dir\\win\\", ""}, {"dir/x.txt", "x"}},
                     {{"dir/x.txt", "x"}}},
        SnapshotCase{"later entry of the same name wins", {{"a", "first"}, {"a", "second"}}, {{"a", "second"}}},
        SnapshotCase{"empty file", {{"empty.txt", ""}}, {{"empty.txt", ""}}},
        SnapshotCase{"name in code page 437 without the UTF-8 flag", {{"caf\x82", "x"}}, {{"caf\xc3\xa9", "x"}}},
        SnapshotCase{"UTF-8 name with the flag",
                     {{"caf\xc3\xa9", "x", false, {}, {}, 0x0800}},
                     {{"caf\xc3\xa9", "x"}}},
        SnapshotCase{"content not UTF-8 empties the map", {{"ok.txt", "ok"}, {"bad.bin", "\xff\xfe"}}, {}},
        SnapshotCase{"wrong CRC-32", {{"ok.txt", "ok"}, {"c.txt", "content", true, {}, 0x12345678u}}, {}},
        SnapshotCase{"encrypted entry", {{"s.txt", "secret", false, {}, {}, 0x0001}}, {}},
        SnapshotCase{"compression method other than stored or Deflate",
                     {{"b.txt", "bz", false, {}, {}, 0, uint16_t{12}}},
                     {}},
        SnapshotCase{"stored entry claiming fewer bytes than it holds", {{"l.txt", "hello world", false, 5u}}, {}},
        SnapshotCase{"deflated entry claiming more bytes than it inflates to", {{"l.txt", "hello", true, 50u}}, {}},
        SnapshotCase{"deflated entry inflating past its declared size", {{"bomb.txt", kBig, true, 10u}}, {}}),
    [](const testing::TestParamInfo<SnapshotCase>& info) { return "case" + std::to_string(info.index); });

TEST(SnapshotBytes, NotAnArchiveOrEmptyGivesEmptyMap) {
  EXPECT_TRUE(unpack_code_snapshot("").empty());
  EXPECT_TRUE(unpack_code_snapshot("this is not a zip archive").empty());
  std::string zip = make_zip({{"a.txt", "a"}});
  EXPECT_TRUE(unpack_code_snapshot(std::string_view(zip).substr(0, zip.size() - 5)).empty());
}

TEST(SnapshotBytes, DamagedArchivesNeverGiveMoreThanTheyHold) {
  // Every truncation and every single-byte change of a small archive: an empty map, the whole
  // content, or (a changed name) two files; never a crash or a read past the buffer.
  const std::string zip = make_zip({{"a.py", "print(1)\n"}, {"m/b.sql", std::string(300, 's'), true}});
  const SnapshotMap whole = unpack_code_snapshot(zip);
  ASSERT_EQ(whole.size(), 2u);
  for (size_t n = 0; n < zip.size(); ++n) {
    SnapshotMap got = unpack_code_snapshot(std::string_view(zip).substr(0, n));
    EXPECT_TRUE(got.empty() || got == whole) << "truncated to " << n;
  }
  for (size_t i = 0; i < zip.size(); ++i) {
    std::string damaged = zip;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    EXPECT_LE(unpack_code_snapshot(damaged).size(), 2u) << "byte " << i;
  }
}

TEST(SnapshotBounds, TotalInflatedSizeIsBounded) {
  std::string zip = make_zip({{"one", std::string(600, 'x'), true}, {"two", std::string(600, 'y'), true}});
  EXPECT_EQ(unpack_code_snapshot(zip, 1200).size(), 2u);
  EXPECT_TRUE(unpack_code_snapshot(zip, 1199).empty());
}

TEST(SnapshotBounds, ArchiveOverTheDefaultBoundIsRefusedBeforeInflating) {
  // 256 MiB and one byte of "a", deflated to a few hundred kilobytes, with honest headers.
  const uint64_t size = kSnapshotInflatedLimit + 1;
  ZipEntry entry{"bomb.txt", "", true};
  std::string payload = deflate_fill('a', size);
  ASSERT_LT(payload.size(), 2u << 20);
  uLong crc = 0;
  std::string chunk(1 << 20, 'a');
  for (uint64_t left = size; left > 0;) {
    const uint64_t n = left < chunk.size() ? left : chunk.size();
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n));
    left -= n;
  }
  std::string zip = make_zip({entry}, {{payload, static_cast<uint32_t>(crc), static_cast<uint32_t>(size)}});
  EXPECT_TRUE(unpack_code_snapshot(zip).empty());
  EXPECT_TRUE(unpack_code_snapshot(make_zip({{"small.txt", "s"}, entry}, {{"s", static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("s"), 1)), 1},
                                                                         {payload, static_cast<uint32_t>(crc), static_cast<uint32_t>(size)}}))
                  .empty());
}

}  // namespace
}  // namespace morvane::jobs
