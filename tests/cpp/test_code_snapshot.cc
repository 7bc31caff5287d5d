// Code snapshots: zip archives written here byte by byte, read back under the size bounds and
// within memory that follows the bytes inflated.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_time.h"
#include "jobs/code_snapshot.h"
#include "jobs/context_convert.h"
#include "jobs/stub.h"
#include "same_hash_names.h"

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

class Snapshot : public ::testing::TestWithParam<SnapshotCase> {};

TEST_P(Snapshot, ReadsArchive) { EXPECT_EQ(unpack_code_snapshot(make_zip(GetParam().entries)), GetParam().expected); }

const std::string kBig(1 << 20, 'a');

INSTANTIATE_TEST_SUITE_P(
    Archives, Snapshot,
    ::testing::Values(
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
    [](const ::testing::TestParamInfo<SnapshotCase>& info) { return "case" + std::to_string(info.index); });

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

// Entry names chosen to share one std::hash read in about the time that as many random names of
// the same length take, though a hash table of them would be one chain that every entry walks. The
// entries are stored and empty, so that the names are all the work there is.
TEST(SnapshotNames, NamesSharingOneHashAreReadAtOnce) {
  using morvane::testing::least_cpu_time, morvane::testing::names_sharing_one_hash, morvane::testing::random_names;
  if (!morvane::testing::std_hash_is_libstdcxx()) {
    GTEST_SKIP() << "std::hash is not libstdc++'s: no names can be made to share it";
  }
  constexpr size_t kNames = 15'000;
  constexpr std::string_view kCharacters = morvane::testing::kPrintableCharacters;
  struct Row {
    const char* what;
    std::vector<std::string> names;
    std::chrono::nanoseconds took{};
  };
  Row rows[] = {{"sharing one hash", names_sharing_one_hash(kNames, kCharacters)},
                {"random", random_names(kNames, kCharacters)}};
  for (const auto& name : rows[0].names) {
    ASSERT_EQ(std::hash<std::string_view>{}(name), std::hash<std::string_view>{}(rows[0].names[0])) << name;
  }
  for (Row& row : rows) {
    std::vector<ZipEntry> entries;
    for (const auto& name : row.names) entries.push_back({name, ""});
    const std::string zip = make_zip(entries);
    SnapshotMap files;
    row.took = least_cpu_time([&] { files = unpack_code_snapshot(zip); });
    ASSERT_EQ(files.size(), kNames) << row.what;
    for (const auto& name : row.names) {
      const auto found = files.find(name);
      ASSERT_TRUE(found != files.end() && found->second.empty()) << row.what << ": " << name;
    }
  }
  EXPECT_LT(rows[0].took, 5 * rows[1].took)
      << "names sharing one hash took " << rows[0].took.count() << " ns, random ones " << rows[1].took.count();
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

// One deflated block of `block` bytes of "a", and `count` central-directory entries that all point
// at it under their own names: each entry inflates the whole block again.
std::string shared_block_zip(size_t count, uint64_t block) {
  const std::string payload = deflate_fill('a', block);
  const std::string chunk(static_cast<size_t>(block), 'a');
  const auto crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(block)));
  auto header = [&](std::string& out, const std::string& name) {
    put16(out, 20);
    put16(out, 0);
    put16(out, 8);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(payload.size()));
    put32(out, static_cast<uint32_t>(block));
    put16(out, static_cast<uint16_t>(name.size()));
    put16(out, 0);
  };
  std::string out, central;
  put32(out, 0x04034b50);
  header(out, "f0");
  out += "f0" + payload;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(i);
    put32(central, 0x02014b50);
    put16(central, 20);
    header(central, name);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, 0);  // every entry's local header is the first one
    central += name;
  }
  const auto cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(count));
  put16(out, static_cast<uint16_t>(count));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

TEST(SnapshotBounds, OneBudgetForAllSnapshotsOfAnAnswer) {
  // Eight contexts of four 256 KiB entries each against a bound of 4.5 MiB: the first four fit,
  // the fifth spends the rest and fails, the others find nothing left.
  v2::GetJobContextResponse response;
  const std::string zip = shared_block_zip(4, 256 << 10);
  ASSERT_LT(zip.size(), 2000u);
  for (int i = 0; i < 8; ++i) {
    v2::JobContext* context = response.add_job_contexts();
    context->set_job_id("j" + std::to_string(i));
    context->set_code_snapshot(zip);
  }
  JobContexts all = to_job_contexts(response, (4 << 20) + (512 << 10));
  std::vector<size_t> sizes;
  for (const JobContext& context : all.contexts) sizes.push_back(context.snapshot_dict.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 4, 4, 0, 0, 0, 0}));

  // The same bound for one snapshot alone, and the default bound for the whole answer.
  InflateBudget budget((4 << 20) + (512 << 10));
  EXPECT_EQ(unpack_code_snapshot(zip, budget).size(), 4u);
  EXPECT_EQ(budget.left(), (3 << 20) + (512 << 10));
  EXPECT_EQ(to_job_contexts(response).contexts[7].snapshot_dict.size(), 4u);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs `work` in a child process; gives how far the child's peak resident memory rose above what
// it held when it started, in KiB, and whether `work` returned true (-1 and false if the child
// could not report).
std::pair<long, bool> peak_growth_kib(const std::function<bool()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, false};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const bool ok = work();
    getrusage(RUSAGE_SELF, &after);
    const long report[2] = {after.ru_maxrss - before.ru_maxrss, ok ? 1 : 0};
    const ssize_t written = write(fds[1], report, sizeof report);
    _exit(written == sizeof report ? 0 : 1);
  }
  close(fds[1]);
  long report[2] = {-1, 0};
  const ssize_t got = pid > 0 ? read(fds[0], report, sizeof report) : 0;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (got != sizeof report) return {-1, false};
  return {report[0], report[1] == 1};
}

TEST(SnapshotMemory, DeclaredSizesCostNothingUntilTheirBytesArrive) {
  // An entry of eleven stored bytes that declares 256 MiB - 1: about a hundred bytes of archive.
  const std::string small_lie = make_zip({{"big.py", "print('x')\n", false, uint32_t{(256u << 20) - 1}}});
  ASSERT_LT(small_lie.size(), 128u);
  // Eight contexts of it, then eight of 64 entries inflating one 1 MiB block each (512 MiB asked).
  v2::GetJobContextResponse lies, repeats;
  const std::string repeated = shared_block_zip(64, 1 << 20);
  for (int i = 0; i < 8; ++i) {
    lies.add_job_contexts()->set_code_snapshot(small_lie);
    repeats.add_job_contexts()->set_code_snapshot(repeated);
  }
  auto [grown, empty] = peak_growth_kib([&] {
    for (const JobContext& context : to_job_contexts(lies).contexts) {
      if (!context.snapshot_dict.empty()) return false;
    }
    return true;
  });
  EXPECT_TRUE(empty);
  EXPECT_GE(grown, 0);
  EXPECT_LT(grown, 16 << 10) << "KiB";

  auto [grown_repeats, filled] = peak_growth_kib([&] {
    std::vector<size_t> sizes;
    for (const JobContext& context : to_job_contexts(repeats).contexts) sizes.push_back(context.snapshot_dict.size());
    return sizes == std::vector<size_t>{64, 64, 64, 64, 0, 0, 0, 0};
  });
  EXPECT_TRUE(filled);
  EXPECT_GE(grown_repeats, 0);
  // 256 MiB held, plus what a growing text may have reserved but not touched. (AddressSanitizer
  // keeps freed blocks in quarantine, so there the peak also holds each text's earlier buffers.)
  if (!kSanitized) EXPECT_LT(grown_repeats, 300 << 10) << "KiB";
}

}  // namespace
}  // namespace morvane::jobs
