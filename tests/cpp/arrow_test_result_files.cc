// The result files: CSV, JSON, JSON lines and Parquet byte for byte or read back, and the
// replace-on-success handling of the target.
#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/extension/opaque.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/util/key_value_metadata.h>
#include <arrow/json/from_string.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/util/byte_size.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <sched.h>
#include <sys/mman.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/fanotify.h>
#include <poll.h>
#include <dirent.h>

#include <fcntl.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flight/result_files.h"
#include "flight_test_support.h"
#include "util/unique_fd.h"

namespace morvane::flight {
namespace {

using ::testing::HasSubstr;
using morvane::testing::array;
using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;


using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// A source that yields the batches, then (optionally) fails with `failure`.
BatchSource source_of(Batches batches, std::string failure = {}) {
  auto state = std::make_shared<std::pair<Batches, size_t>>(std::move(batches), 0);
  return [state, failure]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
    if (state->second < state->first.size()) return state->first[state->second++];
    if (!failure.empty()) return arrow::Status::IOError(failure);
    return nullptr;
  };
}

struct Written {
  bool ok;
  std::string error;
  std::string bytes;
  int pulled = 0;  // items taken from the source
};

Written write(FileFormat format, const std::string& path, const std::shared_ptr<arrow::Schema>& schema,
              Batches batches, std::string failure = {}) {
  int pulled = 0;
  auto written = write_result_file(format, path, schema,
                                   [&pulled, next = source_of(std::move(batches), failure)] {
                                     ++pulled;
                                     return next();
                                   });
  std::error_code unreadable;  // a loop of links
  return Written{bool(written), written ? std::string() : written.error().text,
                 std::filesystem::exists(path, unreadable) ? read_file(path) : std::string("<none>"), pulled};
}

// `write` in a child that `become` (true: done) first makes another writer; a child that cannot
// become it reports "<no such writer>".
Written write_by(const std::function<bool()>& become, FileFormat format, const std::string& path,
                 const std::shared_ptr<arrow::Schema>& schema, Batches batches) {
  int report[2];
  if (pipe(report) != 0) return Written{false, "<no pipe>", ""};
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    Written out = become() ? write(format, path, schema, std::move(batches)) : Written{false, "<no such writer>", ""};
    std::string text = std::string(out.ok ? "1" : "0") + static_cast<char>('0' + std::min(out.pulled, 9)) + out.error;
    (void)!::write(report[1], text.data(), text.size());
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char chunk[256];
  for (ssize_t size; (size = read(report[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(size));
  close(report[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  if (text.size() < 2) return Written{false, "<the child reported nothing>", ""};
  std::error_code unreadable;
  return Written{text[0] == '1', text.substr(2),
                 std::filesystem::exists(path, unreadable) ? read_file(path) : std::string("<none>"), text[1] - '0'};
}

// `write` in a child whose real and effective uids are `real` and `effective` (their group too,
// and no other groups where the effective one is not root's).
Written write_as(uid_t real, uid_t effective, FileFormat format, const std::string& path,
                 const std::shared_ptr<arrow::Schema>& schema, Batches batches) {
  const auto become = [&] {
    return (effective == 0 || setgroups(0, nullptr) == 0) && setresgid(real, effective, effective) == 0 &&
           setresuid(real, effective, effective) == 0;
  };
  return write_by(become, format, path, schema, std::move(batches));
}

// ----- writers of other kinds: each makes the calling child that writer, false where it cannot be had

// The writer's effective and permitted capabilities, less those in `dropped` and plus those in
// `added` (which must be permitted already); those in `lowered` leave the effective set only.
bool change_capabilities(std::vector<int> dropped, std::vector<int> added, std::vector<int> lowered = {}) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : dropped) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  for (int cap : lowered) data[cap / 32].effective &= ~(1u << (cap % 32));
  for (int cap : added) data[cap / 32].effective |= 1u << (cap % 32);
  return syscall(SYS_capset, &header, data) == 0;
}

// The system call `number` fails with ENOSYS from here on, as on a kernel that lacks it.
bool without_system_call(long number) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Writes `text` to the file `file`, as a whole.
bool put(const std::string& file, const std::string& text) {
  UniqueFd out(open(file.c_str(), O_WRONLY | O_CLOEXEC));
  return out.get() >= 0 && ::write(out.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The user `uid` in the groups `groups`, keeping of its capabilities those in `capabilities`.
std::function<bool()> as_user(uid_t uid, std::vector<gid_t> groups, std::vector<int> capabilities = {}) {
  return [=] {
    return prctl(PR_SET_KEEPCAPS, capabilities.empty() ? 0 : 1) == 0 &&
           setgroups(groups.size(), groups.data()) == 0 && setresgid(uid, uid, uid) == 0 &&
           setresuid(uid, uid, uid) == 0 && (capabilities.empty() || change_capabilities({}, capabilities));
  };
}

// Root of a user namespace of its own that maps its root to the caller's ids alone, as
// `unshare -r` makes one: every other id is unmapped there. (A process that changed its user is
// made dumpable again, or its /proc files stay root's.)
bool in_own_user_namespace() {
  const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
  return prctl(PR_SET_DUMPABLE, 1) == 0 && unshare(CLONE_NEWUSER) == 0 && put("/proc/self/setgroups", "deny") &&
         put("/proc/self/uid_map", "0 " + uid + " 1") && put("/proc/self/gid_map", "0 " + gid + " 1");
}

// A user namespace mapped as a rootless container's usually is: its ids 0 to 65535 are the initial
// namespace's 100000 to 165535, so its 65534, the overflow id, is 165534. A map wider than the
// writer's own ids is given by a helper outside the namespace.
constexpr uid_t kMapped = 100000;

// Into such a namespace of its own, keeping the caller's ids, which it does not map (they read as
// the overflow id there), and with every capability there, as its maker.
bool into_a_container_namespace() {
  int ready[2], done[2];
  if (pipe(ready) != 0 || pipe(done) != 0) return false;
  const pid_t self = getpid();
  const pid_t helper = fork();
  if (helper == 0) {
    char went = '0';
    const std::string proc = "/proc/" + std::to_string(self) + "/";
    const bool mapped = ::read(ready[0], &went, 1) == 1 && went == '1' &&
                        put(proc + "uid_map", "0 100000 65536") && put(proc + "gid_map", "0 100000 65536");
    (void)!::write(done[1], mapped ? "1" : "0", 1);
    _exit(0);
  }
  const bool unshared = helper > 0 && unshare(CLONE_NEWUSER) == 0;
  (void)!::write(ready[1], unshared ? "1" : "0", 1);
  char mapped = '0';
  const bool answered = helper > 0 && ::read(done[0], &mapped, 1) == 1;
  if (helper > 0) waitpid(helper, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  return unshared && answered && mapped == '1';
}

// The user `uid` (and group, with the supplementary `groups`) of such a namespace.
std::function<bool()> in_a_container(uid_t uid = 0, std::vector<gid_t> groups = {}) {
  return [uid, groups] {
    return into_a_container_namespace() && setgroups(groups.size(), groups.data()) == 0 &&
           setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
  };
}

// Without /proc: a mount namespace of its own where it is unmounted.
bool without_proc() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         umount2("/proc", MNT_DETACH) == 0 && access("/proc/self", F_OK) != 0;
}

// The folder `folder` read-only from here on, as a container's read-only volume is: a mount
// namespace of its own where a read-only bind mount of it covers it (made before any user namespace,
// whose root could not lift it).
bool on_a_read_only_mount(const std::string& folder) {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Without /proc in a user namespace, whose copy of the mounts cannot be unmounted: a mount namespace
// of its own where an empty file system covers it.
bool proc_covered() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && access("/proc/self", F_OK) != 0;
}

// Runs `body` in a child (which exits with its result) bounded by an alarm, so that a write that
// never ends fails the case instead of the run, and by a file-size limit of 8 GiB, so that it does
// not fill the disk meanwhile. The child's exit code, or -signal.
int in_child(const std::function<int()>& body) {
  pid_t child = fork();
  if (child < 0) return -1000;
  if (child == 0) {
    alarm(60);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    struct rlimit limit {rlim_t{8} << 30, rlim_t{8} << 30};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1001;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::vector<std::string> entries(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Every case ends with the descriptors it started with: a write closes whatever it opened, whether
// it is done or refused (a leak of one descriptor a write shows in every case that writes).
class ResultFiles : public ::testing::Test {
 protected:
  void SetUp() override { descriptors_ = open_descriptors(); }
  void TearDown() override { EXPECT_EQ(open_descriptors(), descriptors_) << "descriptors left open"; }

 private:
  size_t descriptors_ = 0;
};

// Two batches of two rows with text that needs quoting, nulls and a row of nulls only.
struct Sample {
  std::shared_ptr<arrow::Schema> schema = arrow::schema(
      {arrow::field("i", arrow::int64()), arrow::field("s", arrow::utf8()), arrow::field("f", arrow::float64()),
       arrow::field("b", arrow::boolean())});
  Batches batches = {
      arrow::RecordBatch::Make(schema, 2,
                               {array(arrow::int64(), "[1, null]"), array(arrow::utf8(), R"(["plain", "a,b"])"),
                                array(arrow::float64(), "[0.5, null]"), array(arrow::boolean(), "[true, null]")}),
      arrow::RecordBatch::Make(schema, 2,
                               {array(arrow::int64(), "[-3, null]"),
                                array(arrow::utf8(), R"(["say \"hi\"\r\nbye", null])"),
                                array(arrow::float64(), "[1e20, null]"), array(arrow::boolean(), "[false, null]")}),
  };
};

TEST_F(ResultFiles, CsvBytes) {
  TempDir dir;
  Sample sample;
  Written out = write(FileFormat::Csv, dir.file("out.csv"), sample.schema, sample.batches);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.bytes,
            "i,s,f,b\n"
            "1,plain,0.5,true\n"
            ",\"a,b\",,\n"
            "-3,\"say \"\"hi\"\"\r\nbye\",1e+20,false\n"
            ",,,\n");

  // One column: a null or empty value is a record of two double quotes, never an empty line.
  auto one = arrow::schema({arrow::field("only, col", arrow::utf8())});
  auto batch = arrow::RecordBatch::Make(one, 3, {array(arrow::utf8(), R"(["x", null, ""])")});
  out = write(FileFormat::Csv, dir.file("one.csv"), one, {batch});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.bytes, "\"only, col\"\nx\n\"\"\n\"\"\n");

  // A line break or carriage return is quoted even without a comma or quote: bare, it splits the record.
  auto breaks = arrow::schema({arrow::field("v", arrow::utf8()), arrow::field("n", arrow::int64())});
  batch = arrow::RecordBatch::Make(breaks, 4, {array(arrow::utf8(), R"(["one\ntwo", "one\rtwo", "one\r\ntwo", "\r"])"),
                                               array(arrow::int64(), "[1, 2, 3, 4]")});
  out = write(FileFormat::Csv, dir.file("breaks.csv"), breaks, {batch});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.bytes, "v,n\n\"one\ntwo\",1\n\"one\rtwo\",2\n\"one\r\ntwo\",3\n\"\r\",4\n");

  // No batch at all: an empty file; a batch without rows: the header only.
  out = write(FileFormat::Csv, dir.file("none.csv"), sample.schema, {});
  EXPECT_EQ(out.bytes, "");
  out = write(FileFormat::Csv, dir.file("header.csv"), sample.schema,
              {arrow::RecordBatch::Make(one, 0, {array(arrow::utf8(), "[]")})});
  EXPECT_EQ(out.bytes, "\"only, col\"\n");
}

TEST_F(ResultFiles, JsonAndJsonLinesBytes) {
  TempDir dir;
  Sample sample;
  Written out = write(FileFormat::JsonArray, dir.file("out.json"), sample.schema, sample.batches);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.bytes,
            "[{\"i\":1,\"s\":\"plain\",\"f\":0.5,\"b\":true},{\"s\":\"a,b\"},"
            "{\"i\":-3,\"s\":\"say \\\"hi\\\"\\r\\nbye\",\"f\":1e+20,\"b\":false},{}]");
  out = write(FileFormat::JsonLines, dir.file("out.jsonl"), sample.schema, sample.batches);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.bytes,
            "{\"i\":1,\"s\":\"plain\",\"f\":0.5,\"b\":true}\n{\"s\":\"a,b\"}\n"
            "{\"i\":-3,\"s\":\"say \\\"hi\\\"\\r\\nbye\",\"f\":1e+20,\"b\":false}\n{}\n");
  EXPECT_EQ(write(FileFormat::JsonArray, dir.file("none.json"), sample.schema, {}).bytes, "[]");
  EXPECT_EQ(write(FileFormat::JsonLines, dir.file("none.jsonl"), sample.schema, {}).bytes, "");
}

TEST_F(ResultFiles, TextOfNumbers) {
  TempDir dir;
  auto schema = arrow::schema({arrow::field("d", arrow::float64()), arrow::field("u", arrow::uint64()),
                               arrow::field("h", arrow::int8()), arrow::field("x", arrow::decimal128(5, 2))});
  auto batch = arrow::RecordBatch::Make(
      schema, 4,
      {array(arrow::float64(), "[1.0, 1e-7, NaN, -Inf]"),
       array(arrow::uint64(), "[18446744073709551615, 0, 1, 2]"), array(arrow::int8(), "[-128, 127, 0, -1]"),
       array(arrow::decimal128(5, 2), R"(["123.45", "-0.01", "0.00", "1.00"])")});
  EXPECT_EQ(write(FileFormat::Csv, dir.file("n.csv"), schema, {batch}).bytes,
            "d,u,h,x\n1,18446744073709551615,-128,123.45\n1e-07,0,127,-0.01\nnan,1,0,0.00\n-inf,2,-1,1.00\n");
  EXPECT_EQ(write(FileFormat::JsonLines, dir.file("n.jsonl"), schema, {batch}).bytes,
            "{\"d\":1,\"u\":18446744073709551615,\"h\":-128,\"x\":123.45}\n"
            "{\"d\":1e-07,\"u\":0,\"h\":127,\"x\":-0.01}\n"
            "{\"d\":null,\"u\":1,\"h\":0,\"x\":0.00}\n"
            "{\"d\":null,\"u\":2,\"h\":-1,\"x\":1.00}\n");
}

// A value has one text whatever its type's width or encoding: half floats as floats and doubles
// are (shortest round trip, NaN and infinities null in JSON), dictionary-encoded values as plain ones.
TEST_F(ResultFiles, SameValueTextWhateverTheWidthOrEncoding) {
  TempDir dir;
  auto binary_dictionary = arrow::dictionary(arrow::int32(), arrow::binary());
  auto float_dictionary = arrow::dictionary(arrow::int8(), arrow::float64());
  auto encoded = [](const std::shared_ptr<arrow::DataType>& type, const std::string& indices,
                    const std::shared_ptr<arrow::Array>& values) {
    const auto& dictionary_type = static_cast<const arrow::DictionaryType&>(*type);
    return arrow::DictionaryArray::FromArrays(type, array(dictionary_type.index_type(), indices), values).ValueOrDie();
  };
  auto schema = arrow::schema({arrow::field("h", arrow::float16()), arrow::field("bin", arrow::binary()),
                               arrow::field("dbin", binary_dictionary), arrow::field("dd", float_dictionary)});
  auto batch = arrow::RecordBatch::Make(
      schema, 3,
      {array(arrow::float16(), "[0.1, NaN, -Inf]"), array(arrow::binary(), R"(["\u0001\u00ff", "ab", null])"),
       encoded(binary_dictionary, "[1, 0, null]", array(arrow::binary(), R"(["ab", "\u0001\u00ff"])")),
       encoded(float_dictionary, "[0, 1, null]", array(arrow::float64(), "[1e-7, 0.5]"))});
  EXPECT_EQ(write(FileFormat::Csv, dir.file("v.csv"), schema, {batch}).bytes,
            "h,bin,dbin,dd\n0.1,01c3bf,01c3bf,1e-07\nnan,6162,6162,0.5\n-inf,,,\n");
  EXPECT_EQ(write(FileFormat::JsonLines, dir.file("v.jsonl"), schema, {batch}).bytes,
            "{\"h\":0.1,\"bin\":\"01c3bf\",\"dbin\":\"01c3bf\",\"dd\":1e-07}\n"
            "{\"h\":null,\"bin\":\"6162\",\"dbin\":\"6162\",\"dd\":0.5}\n{\"h\":null}\n");
  EXPECT_EQ(write(FileFormat::JsonArray, dir.file("v.json"), schema, {batch}).bytes,
            "[{\"h\":0.1,\"bin\":\"01c3bf\",\"dbin\":\"01c3bf\",\"dd\":1e-07},"
            "{\"h\":null,\"bin\":\"6162\",\"dbin\":\"6162\",\"dd\":0.5},{\"h\":null}]");

  // Half floats: the fewest digits that read back as the same half (as numpy prints them), in the
  // form a float of that value has.
  auto halves = arrow::schema({arrow::field("h", arrow::float16())});
  auto half_batch = arrow::RecordBatch::Make(
      halves, 7, {array(arrow::float16(), "[0.3333, 65504, 6e-08, -0.0, 2048, 0.0001, Inf]")});
  EXPECT_EQ(write(FileFormat::Csv, dir.file("h.csv"), halves, {half_batch}).bytes,
            "h\n0.3333\n65500\n6e-08\n-0\n2048\n1e-04\ninf\n");
  EXPECT_EQ(write(FileFormat::JsonArray, dir.file("h.json"), halves, {half_batch}).bytes,
            "[{\"h\":0.3333},{\"h\":65500},{\"h\":6e-08},{\"h\":-0},{\"h\":2048},{\"h\":1e-04},{\"h\":null}]");
}

// Batches whose schema differs from the first one's: CSV writes them under the first header while
// they have as many columns, JSON writes every row under its own names, Parquet refuses them.
TEST_F(ResultFiles, EachBatchIsWrittenUnderItsOwnSchema) {
  TempDir dir;
  auto first = arrow::schema({arrow::field("a", arrow::int64())});
  auto renamed = arrow::schema({arrow::field("b", arrow::utf8())});
  auto wider = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("c", arrow::int64())});
  Batches batches = {arrow::RecordBatch::Make(first, 1, {array(arrow::int64(), "[1]")}),
                     arrow::RecordBatch::Make(renamed, 1, {array(arrow::utf8(), R"(["x,y"])")}),
                     arrow::RecordBatch::Make(wider, 0, {array(arrow::int64(), "[]"), array(arrow::int64(), "[]")})};
  EXPECT_EQ(write(FileFormat::Csv, dir.file("s.csv"), first, batches).bytes, "a\n1\n\"x,y\"\n");
  EXPECT_EQ(write(FileFormat::JsonArray, dir.file("s.json"), first, batches).bytes, "[{\"a\":1},{\"b\":\"x,y\"}]");
  batches.push_back(arrow::RecordBatch::Make(wider, 1, {array(arrow::int64(), "[2]"), array(arrow::int64(), "[3]")}));
  EXPECT_EQ(write(FileFormat::JsonLines, dir.file("s.jsonl"), first, batches).bytes,
            "{\"a\":1}\n{\"b\":\"x,y\"}\n{\"a\":2,\"c\":3}\n");
  Written csv = write(FileFormat::Csv, dir.file("w.csv"), first, batches);
  EXPECT_EQ(csv.error,
            "Csv error: Encountered unequal lengths between records on CSV file. Expected 1 records, found 2 records");
  Written parquet = write(FileFormat::Parquet, dir.file("s.parquet"), first, {batches[0], batches[1]});
  EXPECT_EQ(parquet.error, "Parquet argument error: a batch's schema differs from the file's");
  // Columns that would fit are refused as well when their names differ.
  auto other = arrow::schema({arrow::field("other", arrow::int64())});
  parquet = write(FileFormat::Parquet, dir.file("s.parquet"), first,
                  {batches[0], arrow::RecordBatch::Make(other, 1, {array(arrow::int64(), "[2]")})});
  EXPECT_EQ(parquet.error, "Parquet argument error: a batch's schema differs from the file's");
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"s.csv", "s.json", "s.jsonl"}));
}

// A batch far larger than what one task formats comes out as if it had been formatted at once.
TEST_F(ResultFiles, AHugeBatchIsFormattedInSlicesInOrder) {
  TempDir dir;
  constexpr int64_t kRows = 300000;  // about 6 MB of Arrow data
  auto schema = arrow::schema({arrow::field("n", arrow::int64()), arrow::field("s", arrow::utf8())});
  arrow::Int64Builder numbers;
  arrow::StringBuilder texts;
  std::string csv = "n,s\n", jsonl, json = "[";
  for (int64_t i = 0; i < kRows; ++i) {
    std::string text = "row " + std::to_string(i) + " of many";
    ASSERT_TRUE(numbers.Append(i).ok());
    ASSERT_TRUE(texts.Append(text).ok());
    csv += std::to_string(i) + "," + text + "\n";
    std::string object = "{\"n\":" + std::to_string(i) + ",\"s\":\"" + text + "\"}";
    jsonl += object + "\n";
    json += (i == 0 ? "" : ",") + object;
  }
  json += "]";
  auto batch = arrow::RecordBatch::Make(schema, kRows, {numbers.Finish().ValueOrDie(), texts.Finish().ValueOrDie()});
  ASSERT_GT(arrow::util::TotalBufferSize(*batch), 4 << 20);
  EXPECT_TRUE(write(FileFormat::Csv, dir.file("big.csv"), schema, {batch}).bytes == csv);
  EXPECT_TRUE(write(FileFormat::JsonLines, dir.file("big.jsonl"), schema, {batch}).bytes == jsonl);
  EXPECT_TRUE(write(FileFormat::JsonArray, dir.file("big.json"), schema, {batch, batch->Slice(0, 1)}).bytes ==
              json.substr(0, json.size() - 1) + ",{\"n\":0,\"s\":\"row 0 of many\"}]");
}

// A single huge batch is formatted a slice at a time: the memory the writer adds stays far below
// the size of the batch's text (the old way held the whole text at once).
TEST_F(ResultFiles, AHugeBatchCostsLittleMoreThanItself) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
#endif
  TempDir dir;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr int64_t kRows = 16 << 20;  // 128 MiB of int64, about 140 MB of CSV
    auto values = arrow::AllocateBuffer(kRows * static_cast<int64_t>(sizeof(int64_t))).ValueOrDie();
    auto* raw = reinterpret_cast<int64_t*>(values->mutable_data());
    for (int64_t i = 0; i < kRows; ++i) raw[i] = i;
    auto schema = arrow::schema({arrow::field("n", arrow::int64())});
    auto batch = arrow::RecordBatch::Make(
        schema, kRows, {arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), kRows, {nullptr, std::move(values)}))});
    struct rusage before {}, after {};
    getrusage(RUSAGE_SELF, &before);
    bool written = write_result_file(FileFormat::Csv, dir.file("huge.csv"), schema, source_of({batch})).has_value();
    getrusage(RUSAGE_SELF, &after);
    long grown_mib = (after.ru_maxrss - before.ru_maxrss) / 1024;
    _exit(!written ? 2 : grown_mib < 64 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the writer held too much memory; 2: the file was not written";
}

TEST_F(ResultFiles, JsonOfNestedTemporalAndBinaryValues) {
  TempDir dir;
  auto point = arrow::struct_({arrow::field("x", arrow::int32()), arrow::field("tag", arrow::utf8())});
  auto schema = arrow::schema({arrow::field("l", arrow::list(arrow::int64())), arrow::field("p", point),
                               arrow::field("m", arrow::map(arrow::utf8(), arrow::float64())),
                               arrow::field("t", arrow::timestamp(arrow::TimeUnit::SECOND)),
                               arrow::field("d", arrow::date32()), arrow::field("bin", arrow::binary()),
                               arrow::field("u", arrow::utf8())});
  auto batch = arrow::RecordBatch::Make(
      schema, 1,
      {array(arrow::list(arrow::int64()), "[[1, null, 3]]"), array(point, R"([{"x": 7, "tag": null}])"),
       array(arrow::map(arrow::utf8(), arrow::float64()), R"([[["k", 1.5], ["nan", null]]])"),
       array(arrow::timestamp(arrow::TimeUnit::SECOND), R"(["2020-01-02 03:04:05"])"),
       array(arrow::date32(), "[18262]"), array(arrow::binary(), R"(["\u0001\u00ff"])"),
       array(arrow::utf8(), R"(["\u0000\u001f\u00e9\\/"])")});
  Written out = write(FileFormat::JsonLines, dir.file("nested.jsonl"), schema, {batch});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.bytes,
            "{\"l\":[1,null,3],\"p\":{\"x\":7},\"m\":{\"k\":1.5,\"nan\":null},\"t\":\"2020-01-02 03:04:05\","
            "\"d\":\"2020-01-01\",\"bin\":\"01c3bf\",\"u\":\"\\u0000\\u001f\xc3\xa9\\\\/\"}\n");
}

TEST_F(ResultFiles, ParquetReadsBackWithTheStoredArrowSchema) {
  TempDir dir;
  Sample sample;
  for (const Batches& batches : {sample.batches, Batches{}}) {
    std::string path = dir.file("out.parquet");
    Written out = write(FileFormat::Parquet, path, sample.schema, batches);
    ASSERT_TRUE(out.ok) << out.error;
    auto file = arrow::io::ReadableFile::Open(path);
    ASSERT_TRUE(file.ok());
    auto reader = parquet::arrow::OpenFile(*file, arrow::default_memory_pool());
    ASSERT_TRUE(reader.ok()) << reader.status().ToString();
    auto read = (*reader)->ReadTable();
    ASSERT_TRUE(read.ok()) << read.status().ToString();
    std::shared_ptr<arrow::Table> table = *read;
    EXPECT_TRUE(table->schema()->Equals(*sample.schema, false)) << table->schema()->ToString();
    EXPECT_EQ(table->num_rows(), batches.empty() ? 0 : 4);
    auto metadata = (*reader)->parquet_reader()->metadata()->key_value_metadata();
    ASSERT_NE(metadata, nullptr);
    EXPECT_TRUE(metadata->Contains("ARROW:schema"));
    if (!batches.empty()) {
      auto expected = arrow::Table::FromRecordBatches(sample.schema, batches);
      EXPECT_TRUE((*expected)->Equals(*table->CombineChunks().ValueOrDie()));
    }
  }
}

// The Parquet writer keeps a bounded window of the result: batches are gathered into a row group
// only until their data reaches the bound, however many rows that is.
TEST_F(ResultFiles, ParquetRowGroupsAreBoundedInBytes) {
  TempDir dir;
  constexpr int64_t kRows = 3000;
  const int64_t width = kParquetRowGroupBytes * 11 / 20 / kRows;  // a batch a little over half the bound
  arrow::StringBuilder builder;
  std::string value(static_cast<size_t>(width), 'x');
  for (int64_t i = 0; i < 3 * kRows; ++i) ASSERT_TRUE(builder.Append(value).ok());
  auto schema = arrow::schema({arrow::field("s", arrow::utf8())});
  auto whole = arrow::RecordBatch::Make(schema, 3 * kRows, {builder.Finish().ValueOrDie()});
  std::string path = dir.file("out.parquet");
  Written out = write(FileFormat::Parquet, path, schema,
                      {whole->Slice(0, kRows), whole->Slice(kRows, kRows), whole->Slice(2 * kRows, kRows)});
  ASSERT_TRUE(out.ok) << out.error;
  auto reader = parquet::arrow::OpenFile(*arrow::io::ReadableFile::Open(path), arrow::default_memory_pool());
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  auto metadata = (*reader)->parquet_reader()->metadata();
  ASSERT_EQ(metadata->num_row_groups(), 2);
  EXPECT_EQ(metadata->RowGroup(0)->num_rows(), 2 * kRows);
  EXPECT_EQ(metadata->RowGroup(1)->num_rows(), kRows);
  EXPECT_EQ(metadata->num_rows(), 3 * kRows);
}

// Arrow's writer cannot be stopped inside its work on a batch or in its Close() (except where they
// write to the file), so the Parquet writer runs its poll after every batch, however short, and
// before it finishes the file; a failing poll ends the write with its failure.
TEST_F(ResultFiles, TheParquetWriterPollsAfterEachBatchAndBeforeItsEnd) {
  TempDir dir;
  Sample sample;
  int fd = ::open(dir.file("out.parquet").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int polls = 0;
  bool stop = false;
  auto writer = make_parquet_writer(fd, sample.schema, [&] {
    ++polls;
    return stop ? arrow::Status::Cancelled("stop") : arrow::Status::OK();
  });
  ASSERT_TRUE(writer.ok()) << writer.status().ToString();
  ASSERT_TRUE((*writer)->write_batch(*sample.batches[0]).ok());
  EXPECT_GT(polls, 0);
  stop = true;
  EXPECT_EQ((*writer)->write_batch(*sample.batches[1]).message(), "stop");
  EXPECT_EQ((*writer)->finish().message(), "stop");
}

TEST_F(ResultFiles, WriterFailuresNameTheirKind) {
  TempDir dir;
  auto list_schema = arrow::schema({arrow::field("l", arrow::list(arrow::int64()))});
  auto list_batch = arrow::RecordBatch::Make(list_schema, 1, {array(arrow::list(arrow::int64()), "[[1]]")});
  Written out = write(FileFormat::Csv, dir.file("nested.csv"), list_schema, {list_batch});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "Csv error: Nested type list<item: int64> is not supported in CSV");

  auto one = arrow::schema({arrow::field("a", arrow::int64())});
  auto two = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64())});
  out = write(FileFormat::Csv, dir.file("unequal.csv"), one,
              {arrow::RecordBatch::Make(one, 1, {array(arrow::int64(), "[1]")}),
               arrow::RecordBatch::Make(two, 1, {array(arrow::int64(), "[1]"), array(arrow::int64(), "[2]")})});
  EXPECT_EQ(out.error,
            "Csv error: Encountered unequal lengths between records on CSV file. Expected 1 records, found 2 records");

  auto interval_schema = arrow::schema({arrow::field("n", arrow::month_day_nano_interval())});
  out = write(FileFormat::JsonArray, dir.file("interval.json"), interval_schema,
              {arrow::RecordBatch::Make(interval_schema, 1, {array(arrow::month_day_nano_interval(), "[[1, 2, 3]]")})});
  EXPECT_EQ(out.error, "Json error: Unsupported data type for JSON encoding: month_day_nano_interval");

  out = write(FileFormat::Parquet, dir.file("mismatch.parquet"), one,
              {arrow::RecordBatch::Make(two, 1, {array(arrow::int64(), "[1]"), array(arrow::int64(), "[2]")})});
  EXPECT_FALSE(out.ok);
  EXPECT_THAT(out.error, ::testing::StartsWith("Parquet argument error: "));
  // No failure leaves a file or a temporary file behind.
  EXPECT_TRUE(entries(dir).empty());
}

// A write that fails part way (here the file-size limit) ends the whole pipeline: the failure is
// reported with its own text, the source is read no further than the slices in flight, and no file
// is left behind. Each text format and Parquet, in a child that can lower its own limit.
TEST_F(ResultFiles, AFailedWriteStopsTheResult) {
  for (FileFormat format : {FileFormat::Csv, FileFormat::JsonArray, FileFormat::JsonLines, FileFormat::Parquet}) {
    SCOPED_TRACE(static_cast<int>(format));
    TempDir dir;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      struct rlimit limit {1 << 20, 1 << 20};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      constexpr int64_t kRows = 1 << 16;  // 512 KiB of int64, over 1 MiB of text
      constexpr int kBatches = 256;
      arrow::Int64Builder builder;
      for (int64_t i = 0; i < kRows; ++i) (void)builder.Append(i * 7919 + 1000000007);
      auto schema = arrow::schema({arrow::field("n", arrow::int64())});
      auto batch = arrow::RecordBatch::Make(schema, kRows, {builder.Finish().ValueOrDie()});
      int pulled = 0;
      auto written = write_result_file(format, dir.file("out"), schema,
                                       [&]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
                                         if (pulled == kBatches) return nullptr;
                                         ++pulled;
                                         return batch;
                                       });
      if (written) _exit(4);
      std::string expected = format == FileFormat::Parquet
                                 ? "Parquet argument error: Error writing bytes to file: File too large"
                                 : "Io error: File too large";
      if (written.error().text != expected) _exit(5);
      if (pulled > kBatches / 4) _exit(6);
      _exit(entries(dir).empty() ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "4: the write was reported as done; 5: another failure; 6: the source was read on; 7: a file was left";
  }
}

TEST_F(ResultFiles, TargetIsReplacedOnlyWhenTheWholeResultWasWritten) {
  TempDir dir;
  Sample sample;
  for (FileFormat format : {FileFormat::Csv, FileFormat::JsonArray, FileFormat::JsonLines, FileFormat::Parquet}) {
    std::string target = dir.file("result");
    write_file(target, "old content");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // A failed item after one batch: the target keeps its old content, no temporary file stays.
    Written failed = write(format, target, sample.schema, {sample.batches[0]}, "IOError: endpoint broke");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "IOError: endpoint broke");
    EXPECT_EQ(failed.bytes, "old content");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"result"});
    // The same for an interrupt that comes only once the whole result was read, while the file is
    // finished: the write ends as interrupted.
    static std::atomic<bool> read_all;
    read_all = false;
    BatchSource batches = source_of(sample.batches);
    BatchSource to_the_end = [&]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
      auto batch = batches();
      if (batch.ok() && *batch == nullptr) read_all = true;
      return batch;
    };
    WriteLimits limits;
    limits.interrupted = [] { return read_all ? 1 : 0; };
    auto interrupted = write_result_file(format, target, sample.schema, to_the_end, limits);
    ASSERT_FALSE(interrupted);
    EXPECT_TRUE(interrupted.error().interrupted) << interrupted.error().text;
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"result"});
    // Success replaces it and keeps its permission bits.
    Written replaced = write(format, target, sample.schema, sample.batches);
    ASSERT_TRUE(replaced.ok) << replaced.error;
    EXPECT_NE(replaced.bytes, "old content");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"result"});
    std::filesystem::remove(target);
  }
  // A new file gets 0666 less the umask.
  mode_t old_mask = umask(027);
  Written fresh = write(FileFormat::Csv, dir.file("fresh.csv"), sample.schema, sample.batches);
  umask(old_mask);
  ASSERT_TRUE(fresh.ok);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("fresh.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// ACLs as the kernel stores them in a file's extended attributes: version 2, then the tag, the
// permission and the id of each entry, in order.
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
enum AclTag : uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
constexpr uint32_t kNoId = 0xffffffff;
constexpr uint32_t kSomeGroup = 12345;

struct AclEntry {
  uint16_t tag, perm;
  uint32_t id = kNoId;
};

std::string acl_blob(const std::vector<AclEntry>& entries) {
  auto put = [](std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  };
  std::string out;
  put(out, 2, 4);
  for (const AclEntry& e : entries) {
    put(out, e.tag, 2);
    put(out, e.perm, 2);
    put(out, e.id, 4);
  }
  return out;
}

// The access ACL of `path`; nullopt: none.
std::optional<std::string> acl_of(const std::string& path) {
  std::string blob(1024, '\0');
  ssize_t size = getxattr(path.c_str(), kAccessAcl, blob.data(), blob.size());
  if (size < 0) return std::nullopt;
  blob.resize(static_cast<size_t>(size));
  return blob;
}

// A default ACL that lets the owner's group and one more read and write, and others nothing.
const std::string kGroupsOnly = acl_blob({{kUserObj, 7}, {kGroupObj, 7}, {kGroup, 6, kSomeGroup}, {kMask, 7}, {kOther, 0}});

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// How the temporary file is made: without a name, or as a named file beside the target, which is
// what a process without /proc gets; or without a name on a file system that keeps no ACLs
// (ramfs), where kernels before 6.0 left the umask to the writer.
enum class Way { Nameless, Named, NamelessWithoutAcls };

const char* way_name(Way way) {
  switch (way) {
    case Way::Nameless:
      return "nameless";
    case Way::Named:
      return "named";
    case Way::NamelessWithoutAcls:
      return "nameless, no ACLs";
  }
  return "?";
}

// Runs `check` (true: passed) the given way: a named file in a child that has no /proc. Failures
// inside the child are reported by its exit status; nullopt: the way cannot be had here.
std::optional<bool> run_way(Way way, const TempDir& dir, const std::function<bool()>& check) {
  if (way == Way::Nameless) {
    int probe = open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (probe < 0) return std::nullopt;
    close(probe);
    return check();
  }
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    bool ready = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (way == Way::Named) {
      ready = ready && umount2("/proc", MNT_DETACH) == 0 && access("/proc/self", F_OK) != 0;
    } else {
      ready = ready && mount("ramfs", dir.path().c_str(), "ramfs", 0, "mode=0700") == 0 &&
              getxattr(dir.path().c_str(), kDefaultAcl, nullptr, 0) < 0 && errno == ENOTSUP;
      int probe = ready ? open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600) : -1;
      ready = probe >= 0;
      if (ready) close(probe);
    }
    _exit(!ready ? 2 : check() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  if (WEXITSTATUS(status) == 2) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

// A new file gets what open(path, "w") makes in the same folder, under the umask or the folder's
// default ACL: compared with a file made so beside it.
TEST_F(ResultFiles, ANewFileGetsWhatOpenMakesInItsFolder) {
  Sample sample;
  for (Way way : {Way::Nameless, Way::Named, Way::NamelessWithoutAcls}) {
    for (bool default_acl : {false, true}) {
      if (way == Way::NamelessWithoutAcls && default_acl) continue;
      for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(::testing::Message() << way_name(way) << ", default ACL " << default_acl << ", umask 0"
                                          << std::oct << mask);
        TempDir dir;
        if (default_acl && setxattr(dir.path().c_str(), kDefaultAcl, kGroupsOnly.data(), kGroupsOnly.size(), 0) != 0) {
          GTEST_SKIP() << "the temporary folder's file system takes no ACL";
        }
        std::optional<bool> passed = run_way(way, dir, [&] {
          mode_t old_mask = umask(mask);
          Written out = write(FileFormat::Csv, dir.file("result.csv"), sample.schema, sample.batches);
          int fd = open(dir.file("by-open").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
          umask(old_mask);
          if (fd >= 0) close(fd);
          mode_t expected = default_acl ? 0660 : 0666 & ~mask;
          bool same = out.ok && fd >= 0 && mode_of(dir.file("by-open")) == expected &&
                      mode_of(dir.file("result.csv")) == expected &&
                      acl_of(dir.file("result.csv")) == acl_of(dir.file("by-open")) &&
                      acl_of(dir.file("result.csv")).has_value() == default_acl;
          if (!same) {
            ADD_FAILURE() << out.error << " result 0" << std::oct << mode_of(dir.file("result.csv")) << ", open() 0"
                          << mode_of(dir.file("by-open"));
          }
          return same;
        });
        if (!passed) {
          std::cout << "[ skipped  ] this way, which cannot be had here\n";
          continue;
        }
        EXPECT_TRUE(*passed);
      }
    }
  }
}

// The modes that the files of a folder have whenever one is opened, its creation included, seen
// through fanotify's permission events while the opener waits for the answer: a mode that an
// fchmod right after the creation would hide from any later look. Needs CAP_SYS_ADMIN: without it
// watching() is false.
class OpenedModes {
 public:
  explicit OpenedModes(const std::filesystem::path& folder) {
    fanotify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (fanotify_ >= 0 &&
        fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
      close(fanotify_);
      fanotify_ = -1;
    }
    if (fanotify_ >= 0) listener_ = std::thread([this] { listen(); });
  }
  ~OpenedModes() { stop(); }
  bool watching() const { return fanotify_ >= 0; }

  // Ends the watch: the name and mode of each file as it was opened, in order.
  std::vector<std::pair<std::string, mode_t>> stop() {
    done_ = true;
    if (listener_.joinable()) listener_.join();
    if (fanotify_ >= 0) close(fanotify_);
    fanotify_ = -1;
    return seen_;
  }

 private:
  void listen() {
    alignas(fanotify_event_metadata) char events[4096];
    while (!done_) {
      pollfd ready{fanotify_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      ssize_t size = read(fanotify_, events, sizeof events);
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(events); FAN_EVENT_OK(event, size);
           event = FAN_EVENT_NEXT(event, size)) {
        if (event->fd < 0) continue;
        struct stat st {};
        std::string name(PATH_MAX, '\0');
        ssize_t length = readlink(("/proc/self/fd/" + std::to_string(event->fd)).c_str(), name.data(), name.size());
        if (length > 0 && fstat(event->fd, &st) == 0) {
          name.resize(static_cast<size_t>(length));
          seen_.emplace_back(std::filesystem::path(name).filename().string(), st.st_mode & 07777);
        }
        fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!::write(fanotify_, &allow, sizeof allow);
        close(event->fd);
      }
    }
  }

  int fanotify_ = -1;
  std::atomic<bool> done_{false};
  std::thread listener_;
  std::vector<std::pair<std::string, mode_t>> seen_;
};

// A replaced file keeps its permission bits and its ACL, or its having none, whatever the folder's
// default ACL; a named temporary file has them too while it is written, and is open to its owner
// alone from its creation on (a wider mode, even for a moment, lets another open it).
TEST_F(ResultFiles, AReplacedFileKeepsItsModeAndAcl) {
  Sample sample;
  const std::string own_acl = acl_blob({{kUserObj, 6}, {kGroupObj, 4}, {kGroup, 6, kSomeGroup}, {kMask, 6}, {kOther, 0}});
  for (Way way : {Way::Nameless, Way::Named}) {
    SCOPED_TRACE(way_name(way));
    TempDir dir;
    if (setxattr(dir.path().c_str(), kDefaultAcl, kGroupsOnly.data(), kGroupsOnly.size(), 0) != 0) {
      GTEST_SKIP() << "the temporary folder's file system takes no ACL";
    }
    std::string with_acl = dir.file("with-acl.csv"), plain = dir.file("plain.csv");
    write_file(with_acl, "old");
    ASSERT_EQ(setxattr(with_acl.c_str(), kAccessAcl, own_acl.data(), own_acl.size(), 0), 0);
    ASSERT_EQ(mode_of(with_acl), 0660u);
    write_file(plain, "old");
    ASSERT_EQ(removexattr(plain.c_str(), kAccessAcl), 0);  // the folder's default gave it one
    ASSERT_EQ(chmod(plain.c_str(), 0604), 0);
    OpenedModes opened(dir.path());
    std::optional<bool> passed = run_way(way, dir, [&] {
      bool kept = true;
      for (const std::string& target : {with_acl, plain}) {
        const mode_t mode = mode_of(target);
        const std::optional<std::string> acl = acl_of(target);
        bool same_meanwhile = true;
        auto written = write_result_file(FileFormat::Csv, target, sample.schema,
                                         [&, batches = source_of(sample.batches)]() mutable {
                                           for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
                                             std::string part = e.path().string();
                                             if (part.find(".part-") == std::string::npos) continue;
                                             same_meanwhile &= mode_of(part) == mode && acl_of(part) == acl;
                                           }
                                           return batches();
                                         });
        bool same = written && same_meanwhile && mode_of(target) == mode && acl_of(target) == acl &&
                    read_file(target) != "old";
        if (!same) {
          ADD_FAILURE() << target << ": 0" << std::oct << mode_of(target) << " against 0" << mode
                        << (acl_of(target) == acl ? "" : ", another ACL")
                        << (same_meanwhile ? "" : ", the temporary file was not as the target while written");
        }
        kept &= same;
      }
      return kept;
    });
    const bool watched = opened.watching();
    const auto modes = opened.stop();
    if (!passed) {
      std::cout << "[ skipped  ] this way, which cannot be had here\n";
      continue;
    }
    EXPECT_TRUE(*passed);
    if (way != Way::Named || !watched) continue;
    int temporary = 0;
    for (const auto& [name, mode] : modes) {
      if (name.find(".part-") == std::string::npos) continue;
      ++temporary;
      EXPECT_EQ(mode & ~mode_t{0600}, 0u) << name << " was opened as 0" << std::oct << mode;
    }
    EXPECT_GE(temporary, 2) << "the named temporary files were not seen";
  }
}

TEST_F(ResultFiles, PathsThatCannotBeWritten) {
  TempDir dir;
  Sample sample;
  std::filesystem::create_directory(dir.path() / "folder");
  write_file(dir.file("kept.csv"), "old");
  std::filesystem::create_symlink("folder/made.csv/", dir.file("slashed"));
  // PATH_MAX bytes with the closing NUL is the most the kernel takes: one byte more is too long.
  auto long_path = [&](size_t size) {
    std::string path = dir.file("f.csv");
    return path.insert(path.size() - 5, std::string(size - path.size(), '/'));
  };
  struct Case {
    std::string path, error;
  };
  for (const Case& c : std::vector<Case>{
           {dir.file("missing/out.csv"), "Io error: No such file or directory"},
           {dir.file("folder"), "Io error: Is a directory"},
           {std::string(dir.file("a\0b"), 0) + dir.file("x") + std::string("\0y", 2),
            "Io error: file name contained an unexpected NUL byte"},
           {"", "Io error: No such file or directory"},
           // A closing "/" names a folder: open(path, "w") fails whatever comes before it.
           {dir.file("folder/x.csv/"), "Io error: Is a directory"},
           {dir.file("kept.csv/"), "Io error: Is a directory"},
           {dir.file("folder/"), "Io error: Is a directory"},
           {dir.file("slashed"), "Io error: Is a directory"},
           {dir.file("missing/x.csv/"), "Io error: No such file or directory"},
           {long_path(PATH_MAX), "Io error: File name too long"},
       }) {
    Written out = write(FileFormat::Csv, c.path, sample.schema, sample.batches);
    EXPECT_FALSE(out.ok) << c.path;
    EXPECT_EQ(out.error, c.error) << c.path;
    EXPECT_EQ(out.pulled, 0) << c.path;
  }
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"folder", "kept.csv", "slashed"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "folder"));
  EXPECT_EQ(read_file(dir.file("kept.csv")), "old");
  // One byte less is taken.
  EXPECT_TRUE(write(FileFormat::Csv, long_path(PATH_MAX - 1), sample.schema, sample.batches).ok);
  EXPECT_THAT(read_file(dir.file("f.csv")), ::testing::StartsWith("i,s,f,b\n"));

  // Special files are refused rather than replaced by a regular file.
  Written device = write(FileFormat::Csv, "/dev/null", sample.schema, sample.batches);
  EXPECT_EQ(device.error, "Io error: not a regular file");
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  // A long name still leaves room for the temporary file's.
  std::string long_name = dir.file(std::string(250, 'n'));
  EXPECT_TRUE(write(FileFormat::Csv, long_name, sample.schema, sample.batches).ok);
}

TEST_F(ResultFiles, AReadOnlyTargetIsNotReplaced) {
  TempDir dir;
  Sample sample;
  std::string target = dir.file("locked.csv");
  write_file(target, "keep");
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  auto attempt = [&] {
    Written out = write(FileFormat::Csv, target, sample.schema, sample.batches);
    return out.error == "Io error: Permission denied" && out.bytes == "keep";
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(attempt());
    return;
  }
  // Root may write any file: the check runs in a child that has given up root.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool dropped = setgid(65534) == 0 && setuid(65534) == 0;
    _exit(dropped ? (attempt() ? 0 : 1) : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(target), "keep");
}

// Every path under `folder`, links not followed, with a link's text after "->".
void tree(const std::filesystem::path& folder, const std::filesystem::path& root, std::set<std::string>& out) {
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::string name = e.path().lexically_relative(root).string();
    auto kind = e.symlink_status().type();
    if (kind == std::filesystem::file_type::symlink) name += " -> " + std::filesystem::read_symlink(e.path()).string();
    if (kind == std::filesystem::file_type::directory) tree(e.path(), root, out);
    out.insert(name);
  }
}

std::set<std::string> tree(const std::filesystem::path& root) {
  std::set<std::string> out;
  tree(root, root, out);
  return out;
}

// Every path under `root` as tree() gives it, with what each regular file holds.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const std::string& name : tree(root)) {
    std::error_code unreadable;
    out[name] = std::filesystem::is_regular_file(std::filesystem::symlink_status(root / name, unreadable))
                    ? read_file((root / name).string())
                    : "";
  }
  return out;
}

// From a user namespace, an ACL entry for a user or group that the namespace does not map reads
// with the id -1, and the kernel sets no such entry on another file: the file is refused before the
// result is read, with a text that says why and nothing changed, never given a narrower or wider
// ACL. An entry the namespace maps is kept.
TEST_F(ResultFiles, AnAclNamingAnIdTheNamespaceDoesNotMapIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "the writer is made root of a container by root";
  Sample sample;
  struct Case {
    const char* name;
    std::vector<AclEntry> acl;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{
           {"a user it does not map", {{kUserObj, 6}, {kUser, 6, 3001}, {kGroupObj, 4}, {kMask, 6}, {kOther, 4}}, true},
           {"a group it does not map", {{kUserObj, 6}, {kGroupObj, 4}, {kGroup, 4, 3005}, {kMask, 4}, {kOther, 0}},
            true},
           {"a user it maps", {{kUserObj, 6}, {kUser, 6, kMapped + 5}, {kGroupObj, 4}, {kMask, 6}, {kOther, 4}}, false},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string target = dir.file("out.csv");
    write_file(target, "old");
    ASSERT_EQ(chown(target.c_str(), kMapped, kMapped), 0);  // the container root's own
    const std::string acl = acl_blob(c.acl);
    if (setxattr(target.c_str(), kAccessAcl, acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "the temporary folder's file system takes no ACL";
    }
    const auto before = snapshot(dir.path());
    const mode_t mode = mode_of(target);
    Written out = write_by(in_a_container(), FileFormat::Csv, target, sample.schema, sample.batches);
    if (out.error == "<no such writer>") {
      std::cout << "[ skipped  ] " << c.name << ", whose writer cannot be had here\n";
      continue;
    }
    if (c.refused) {
      EXPECT_EQ(out.error,
                "Io error: the file's ACL names a user or group that this process's user namespace does not map");
      EXPECT_EQ(out.pulled, 0) << "refused only once the result was read";
      EXPECT_EQ(snapshot(dir.path()), before);
    } else {
      EXPECT_TRUE(out.ok) << out.error;
      EXPECT_THAT(read_file(target), ::testing::StartsWith("i,s,f,b\n"));
    }
    EXPECT_EQ(acl_of(target), acl);
    EXPECT_EQ(mode_of(target), mode);
  }
}

// A link is written through as open() would: the file it names is replaced or made, the link kept.
TEST_F(ResultFiles, ALinkIsWrittenThrough) {
  Sample sample;
  struct Case {
    const char* name;
    std::vector<std::string> folders, files;  // made first; a file holds "old"
    std::vector<std::pair<std::string, std::string>> links;  // name, text ("{dir}" is the folder's path)
    std::string path, written;  // in the folder; nothing written: the write fails on a loop
  };
  // l1 -> l2 -> ... -> l<count> -> made.csv
  auto chain = [](int count) {
    std::vector<std::pair<std::string, std::string>> links;
    for (int i = 1; i <= count; ++i) {
      links.emplace_back("l" + std::to_string(i), i == count ? "made.csv" : "l" + std::to_string(i + 1));
    }
    return links;
  };
  for (const Case& c : std::vector<Case>{
           {"to a file", {}, {"real.csv"}, {{"link.csv", "{dir}/real.csv"}}, "link.csv", "real.csv"},
           {"dangling", {}, {}, {{"link.csv", "{dir}/made.csv"}}, "link.csv", "made.csv"},
           {"dangling, relative", {"sub"}, {}, {{"sub/link.csv", "../made.csv"}}, "sub/link.csv", "made.csv"},
           {"a chain", {"sub"}, {}, {{"a.csv", "b.csv"}, {"b.csv", "{dir}/sub/c.csv"}}, "a.csv", "sub/c.csv"},
           // ".." of a linked folder is its real parent.
           {"relative, through a linked folder", {"sub", "sub/deep"}, {},
            {{"linked", "{dir}/sub/deep"}, {"sub/deep/link.csv", "../made.csv"}}, "linked/link.csv", "sub/made.csv"},
           {"to itself", {}, {}, {{"self.csv", "self.csv"}}, "self.csv", ""},
           {"a loop", {}, {}, {{"a.csv", "b.csv"}, {"b.csv", "{dir}/a.csv"}}, "a.csv", ""},
           {"a loop on the way", {}, {}, {{"round", "round"}}, "round/out.csv", ""},
           // As many links as the kernel follows, and one more.
           {"a chain of 40", {}, {}, chain(40), "l1", "made.csv"},
           {"a chain of 41", {}, {}, chain(41), "l1", ""},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& folder : c.folders) std::filesystem::create_directory(dir.file(folder));
    for (const auto& file : c.files) write_file(dir.file(file), "old");
    for (const auto& [name, text] : c.links) {
      std::string target = text;
      if (target.rfind("{dir}", 0) == 0) target = dir.path().string() + target.substr(5);
      std::filesystem::create_symlink(target, dir.file(name));
    }
    const std::set<std::string> before = tree(dir.path());
    Written out = write(FileFormat::Csv, dir.file(c.path), sample.schema, sample.batches);
    std::set<std::string> expected = before;
    if (c.written.empty()) {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.error, "Io error: Too many levels of symbolic links: " + dir.file(c.path));
    } else {
      ASSERT_TRUE(out.ok) << out.error;
      EXPECT_THAT(read_file(dir.file(c.written)), ::testing::StartsWith("i,s,f,b\n"));
      expected.insert(c.written);
    }
    EXPECT_EQ(tree(dir.path()), expected);
  }
}

// Folders 18 names of 250 letters deep under the test's folder, whose path is longer than PATH_MAX:
// made and removed a name at a time. The links "l1" at the top, "l2" six names down and "l3" twelve
// down lead six names further each, to the deepest folder at the end: no link text is that long.
class DeepFolders {
 public:
  explicit DeepFolders(const TempDir& dir) {
    levels_.emplace_back(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int level = 1; level <= 18; ++level) {
      if (mkdirat(levels_.back().get(), kName.c_str(), 0755) != 0) throw std::runtime_error("mkdirat failed");
      levels_.emplace_back(openat(levels_.back().get(), kName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    std::string six;
    for (int i = 0; i < 6; ++i) six += kName + "/";
    if (symlinkat((six + "l2").c_str(), levels_[0].get(), "l1") != 0 ||
        symlinkat((six + "l3").c_str(), levels_[6].get(), "l2") != 0 ||
        symlinkat(six.c_str(), levels_[12].get(), "l3") != 0) {
      throw std::runtime_error("symlinkat failed");
    }
  }
  // Cut into pieces short enough to be removed by path.
  ~DeepFolders() {
    (void)renameat(levels_[6].get(), kName.c_str(), levels_[0].get(), "cut-6");
    (void)renameat(levels_[12].get(), kName.c_str(), levels_[0].get(), "cut-12");
  }
  int deepest() const { return levels_.back().get(); }

  // The names in the deepest folder, and what the file `name` there holds.
  std::pair<std::vector<std::string>, std::string> at_the_bottom(const std::string& name) const {
    std::vector<std::string> names;
    if (DIR* listing = fdopendir(openat(deepest(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
      while (const dirent* e = readdir(listing)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
      }
      closedir(listing);
    }
    std::string text;
    UniqueFd file(openat(deepest(), name.c_str(), O_RDONLY | O_CLOEXEC));
    char chunk[4096];
    for (ssize_t size; file.get() >= 0 && (size = read(file.get(), chunk, sizeof chunk)) > 0;) {
      text.append(chunk, static_cast<size_t>(size));
    }
    return {names, text};
  }

 private:
  inline static const std::string kName = std::string(250, 'd');
  std::vector<UniqueFd> levels_;  // the test's folder, then one a level
};

// A path is followed as the kernel follows it, so it reaches what open() reaches: through the
// kernel's own links (a folder's descriptor, the cwd, the root of another mount namespace; never
// by their text), below a depth that no path spells out, and through ".." as the kernel takes it
// (search permission on the folder left; at the root, the root). A descriptor's link as the last
// name is written where its text names that same file, and refused where nothing does (a deleted
// file, a memfd), leaving nothing anywhere.
TEST_F(ResultFiles, APathReachesWhatOpenReaches) {
  Sample sample;
  struct Setting {  // what a case made, kept until it was checked
    std::unique_ptr<DeepFolders> deep;
    std::vector<UniqueFd> held;
    UniqueFd cwd;   // the one to go back to
    pid_t child = -1;
    ~Setting() {
      if (cwd.get() >= 0) (void)!fchdir(cwd.get());
      if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
      }
    }
  };
  using Landed = std::function<std::string(const TempDir&, Setting&)>;
  struct Case {
    const char* name;
    // Makes what the case needs and gives the path written; none: the case cannot be had here.
    std::function<std::optional<std::string>(const TempDir&, Setting&)> setup;
    Landed landed;      // what the file where the result must be holds, "<elsewhere>" if it went elsewhere
    std::string error;  // refused: the failure, "{path}" the path written, and nothing changed in the folder
    std::string never = {};  // a file that must not appear
    bool by_another = false;  // written by a user other than root (when run as root)
  };
  auto in_deep = [](const std::string& path) {
    return [path](const TempDir& dir, Setting& s) -> std::optional<std::string> {
      s.deep = std::make_unique<DeepFolders>(dir);
      if (path == "{fd}") return "/proc/self/fd/" + std::to_string(s.deep->deepest()) + "/out.csv";
      if (path == "{cwd}") {
        s.cwd = UniqueFd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fchdir(s.deep->deepest()) != 0) return std::nullopt;
        return "/proc/self/cwd/out.csv";
      }
      return dir.file(path);
    };
  };
  const Landed at_the_bottom = [](const TempDir&, Setting& s) {
    auto [names, text] = s.deep->at_the_bottom("out.csv");
    return names == std::vector<std::string>{"out.csv"} ? text : "<elsewhere>";
  };
  auto file_in_folder = [](const std::string& name) -> Landed {
    return [name](const TempDir& dir, Setting&) { return read_file(dir.file(name)); };
  };
  // A descriptor of the file "real.csv", which is removed when `deleted`.
  auto descriptor = [](bool deleted) {
    return [deleted](const TempDir& dir, Setting& s) -> std::optional<std::string> {
      write_file(dir.file("real.csv"), "old");
      s.held.emplace_back(open(dir.file("real.csv").c_str(), O_RDONLY | O_CLOEXEC));
      if (deleted) std::filesystem::remove(dir.file("real.csv"));
      return "/proc/self/fd/" + std::to_string(s.held.back().get());
    };
  };
  const std::string no_name = "Io error: the file has no name to replace: {path}";
  for (const Case& c : std::vector<Case>{
           {"links that lead deeper than a path holds", in_deep("l1/out.csv"), at_the_bottom},
           {"the descriptor of a folder deeper than a path holds", in_deep("{fd}"), at_the_bottom},
           {"the cwd, deeper than a path holds", in_deep("{cwd}"), at_the_bottom},
           {"the root of another mount namespace",
            [](const TempDir& dir, Setting& s) -> std::optional<std::string> {
              std::filesystem::create_directory(dir.file("inner"));
              int ready[2];
              if (geteuid() != 0 || pipe(ready) != 0) return std::nullopt;
              s.child = fork();
              if (s.child == 0) {  // a folder of its own over "inner", which only it sees
                bool own = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           mount("tmpfs", dir.file("inner").c_str(), "tmpfs", 0, "mode=0755") == 0;
                if (own) (void)!::write(ready[1], "r", 1);
                _exit(own ? (pause(), 0) : 1);
              }
              close(ready[1]);
              char byte = 0;
              bool own = read(ready[0], &byte, 1) == 1;
              close(ready[0]);
              if (!own) return std::nullopt;
              return "/proc/" + std::to_string(s.child) + "/root" + dir.file("inner/x.csv");
            },
            [](const TempDir& dir, Setting& s) -> std::string {
              if (!std::filesystem::is_empty(dir.file("inner"))) return "<elsewhere>";
              return read_file("/proc/" + std::to_string(s.child) + "/root" + dir.file("inner/x.csv"));
            }},
           {"a live file's descriptor", descriptor(false), file_in_folder("real.csv")},
           {"a deleted file's descriptor", descriptor(true), nullptr, no_name},
           // Its text names a file on the same file system, which is another file all the same.
           {"a deleted file's descriptor whose text names a file made since",
            [&](const TempDir& dir, Setting& s) -> std::optional<std::string> {
              std::optional<std::string> path = descriptor(true)(dir, s);
              write_file(dir.file("real.csv (deleted)"), "another");
              return path;
            },
            nullptr, no_name},
           {"a memfd",
            [](const TempDir&, Setting& s) -> std::optional<std::string> {
              s.held.emplace_back(memfd_create("morvane-result", MFD_CLOEXEC));
              return "/proc/self/fd/" + std::to_string(s.held.back().get());
            },
            nullptr, no_name, "/memfd:morvane-result (deleted)"},
           {"\"..\" at the root", [](const TempDir& dir, Setting&) { return std::optional("/.." + dir.file("made.csv")); },
            file_in_folder("made.csv")},
           {"\"..\" out of a folder the writer may not search",
            [](const TempDir& dir, Setting&) -> std::optional<std::string> {
              if (chmod(dir.path().c_str(), 0777) != 0) return std::nullopt;
              std::filesystem::create_directory(dir.file("closed"));
              if (chmod(dir.file("closed").c_str(), 0600) != 0) return std::nullopt;
              return dir.file("closed/../x.csv");
            },
            nullptr, "Io error: Permission denied", "", true},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Setting setting;
    std::optional<std::string> path = c.setup(dir, setting);
    if (!path) {
      std::cout << "[ skipped  ] " << c.name << ", which cannot be had here\n";
      continue;
    }
    const auto before = c.landed ? decltype(snapshot(dir.path())){} : snapshot(dir.path());
    Written out = c.by_another && geteuid() == 0
                      ? write_as(65534, 65534, FileFormat::Csv, *path, sample.schema, sample.batches)
                      : write(FileFormat::Csv, *path, sample.schema, sample.batches);
    if (c.landed) {
      EXPECT_TRUE(out.ok) << out.error;
      EXPECT_THAT(c.landed(dir, setting), ::testing::StartsWith("i,s,f,b\n"));
    } else {
      std::string error = c.error;
      if (size_t at = error.find("{path}"); at != std::string::npos) error.replace(at, 6, *path);
      EXPECT_EQ(out.error, error);
      EXPECT_EQ(snapshot(dir.path()), before);
    }
    if (!c.never.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.never)) << c.never;
      std::filesystem::remove(c.never);
    }
  }
}

// Adds or removes the inode attributes `flags` (FS_IOC_SETFLAGS) of `path`; false where they
// cannot be set (a file system without them, or a process without CAP_LINUX_IMMUTABLE).
bool set_attributes(const std::string& path, int flags, bool on) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int now = 0;
  if (file.get() < 0 || ioctl(file.get(), FS_IOC_GETFLAGS, &now) != 0) return false;
  now = on ? now | flags : now & ~flags;
  return ioctl(file.get(), FS_IOC_SETFLAGS, &now) == 0;
}

// The paths a case gave the append-only or immutable attribute, which lose it when the case ends:
// nothing in them could be removed otherwise.
struct Attributed {
  std::vector<std::string> paths;
  ~Attributed() {
    for (const std::string& path : paths) set_attributes(path, FS_APPEND_FL | FS_IMMUTABLE_FL, false);
  }
};

// Blocks the kernel's signal that a lease is to be given up (SIGIO) in the calling thread, and gives
// the set blocked: a lease holder then sees the break only where it looks for it.
sigset_t block_lease_breaks() {
  sigset_t told;
  sigemptyset(&told);
  sigaddset(&told, SIGIO);
  sigprocmask(SIG_BLOCK, &told, nullptr);
  return told;
}

// A process of the user `owner` holding a read lease on `file`, which tells at end() what became of
// it: "held" where the kernel never told it to give the lease up and it holds it still, "broken"
// where the kernel told it to (it then gives the lease up at once, so that no opener waits for the
// kernel's lease-break time). holding() is false where no lease could be had.
class LeaseHolder {
 public:
  LeaseHolder(const std::string& file, uid_t owner) {
    int ready[2], ask[2];
    if (pipe(ready) != 0) return;
    if (pipe(ask) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      close(ask[1]);
      alarm(60);
      const sigset_t told = block_lease_breaks();
      const int signals = signalfd(-1, &told, SFD_CLOEXEC);
      const bool became =
          setgroups(0, nullptr) == 0 && setresgid(owner, owner, owner) == 0 && setresuid(owner, owner, owner) == 0;
      const int held = became ? open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
      if (signals < 0 || held < 0 || fcntl(held, F_SETLEASE, F_RDLCK) != 0) _exit(2);
      (void)!::write(ready[1], "r", 1);
      bool broken = false;
      for (;;) {
        pollfd waits[2] = {{signals, POLLIN, 0}, {ask[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) continue;
        if ((waits[0].revents & POLLIN) != 0) {
          signalfd_siginfo info {};
          (void)!::read(signals, &info, sizeof info);
          broken = true;
          fcntl(held, F_SETLEASE, F_UNLCK);
        }
        if (waits[1].revents != 0) {
          const char* state = broken ? "b" : fcntl(held, F_GETLEASE) == F_RDLCK ? "h" : "l";
          (void)!::write(ready[1], state, 1);
          _exit(0);
        }
      }
    }
    close(ready[1]);
    close(ask[0]);
    ready_ = ready[0];
    ask_ = ask[1];
    char byte = 0;
    holding_ = child_ > 0 && read(ready_, &byte, 1) == 1;
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  ~LeaseHolder() {
    if (ready_ >= 0) close(ready_);
    if (ask_ >= 0) close(ask_);
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }

  bool holding() const { return holding_; }

  std::string end() {
    char state = 0;
    if (::write(ask_, "?", 1) != 1 || read(ready_, &state, 1) != 1) return "<no answer>";
    return state == 'h' ? "held" : state == 'b' ? "broken" : "lost";
  }

 private:
  pid_t child_ = -1;
  int ready_ = -1, ask_ = -1;
  bool holding_ = false;
};

// The protections of a shared sticky folder hold whatever the kernel's own settings, for root too:
// a link that neither the process nor the folder's owner owns is not followed, at any hop, where
// everyone may write the folder; an existing file that neither owns is not replaced where its
// group or everyone may write the folder. Both fail with nothing changed. "The process" is its
// effective uid. From a user namespace that does not map every id, an owner it does not map reads
// as the overflow id, as the folder's own may: such an entry is never the folder owner's, and its
// link never the process's, even where the process runs as the overflow id (its file may be the
// process's own there, which the kernel tells: another's is refused, in a folder of its own too,
// and with no lease on it broken, except where CAP_FOWNER covers the namespace's own user of that
// id, whose lease the question then breaks). A
// file in a sticky folder that the kernel would not let the writer rename over (neither the file
// nor the folder its own, and no effective CAP_FOWNER in a namespace that maps the file's owner and
// group) is refused as the kernel refuses it. Every refusal comes before the result is read.
TEST_F(ResultFiles, ASharedStickyFolderKeepsItsProtections) {
  if (geteuid() != 0) GTEST_SKIP() << "files of other users are made as root";
  constexpr uid_t kRoot = 0, kFolderOwner = 65534, kAnother = 65533;
  // Host users that a container's namespace does not map, and the ids it gives its own nobody.
  constexpr uid_t kStranger = 3001, kOtherStranger = 3000, kContainerNobody = kMapped + 65534;
  Sample sample;
  struct Entry {
    std::string name, text;  // in the folder "shared": a link to `text` ("{dir}": the test's folder), or a file
    uid_t owner;
    std::optional<gid_t> group = std::nullopt;  // none: the owner's own id
    int attributes = 0;  // of a file (FS_IOC_SETFLAGS), set once it has its owner
    mode_t mode = 0666;  // of a file: by default any writer may write it, and the folder's rules decide
  };
  struct Case {
    const char* name;
    mode_t mode;  // of "shared", which `folder_owner` owns
    std::vector<Entry> entries;
    std::string path, written;  // in the test's folder; nothing written: refused
    std::string error = "Io error: Permission denied";
    uid_t real = kRoot, effective = kRoot;  // the writer's
    std::function<bool()> writer = nullptr;  // instead of those: makes the child the writer
    uid_t folder_owner = kFolderOwner;
    bool leased = false;  // the first entry, a file, under a read lease of its owner's process, never broken
    bool read_only = false;  // "shared" as `writer` (which such a case gives) sees it: on a read-only mount
    int folder_attributes = 0;  // of "shared" (FS_IOC_SETFLAGS), set once it has its owner and mode
  };
  const Entry another_link{"out.csv", "{dir}/private/kept.csv", kAnother};
  const Entry another_file{"out.csv", "", kAnother};
  const Entry strangers_link{"out.csv", "{dir}/private/kept.csv", kStranger};
  const Entry strangers_file{"out.csv", "", kStranger};
  const std::string denied = "Io error: Permission denied", not_permitted = "Io error: Operation not permitted";
  const auto user_in_own_namespace = [] { return as_user(3002, {})() && in_own_user_namespace(); };
  const auto root_without_fowner_or_proc = [] { return without_proc() && change_capabilities({CAP_FOWNER}, {}); };
  const auto nobody_without_proc = [] { return in_a_container()() && proc_covered() && as_user(65534, {})(); };
  const auto root_with_fowner_not_effective = [] { return change_capabilities({}, {}, {CAP_FOWNER}); };
  const auto container_root_without_fowner = [] { return in_a_container()() && change_capabilities({CAP_FOWNER}, {}); };
  // A process whose own ids the container's namespace does not map (they read as its overflow id),
  // with CAP_FOWNER there over every owner it maps.
  const auto unmapped_with_fowner = into_a_container_namespace;
  // The container's nobody as a container runs it: changed to from the namespace's root, which drops
  // every capability (in_a_container(65534) changes to it from an id the namespace does not map,
  // which keeps them).
  const auto nobody_without_capabilities = [] {
    return in_a_container()() && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
  };
  // A namespace given no map (`unshare -U`), where every capability covers no owner at all.
  const auto in_an_unmapped_namespace = [] { return unshare(CLONE_NEWUSER) == 0; };
  // Such a process that writes only the folders their permissions let it write.
  const auto unmapped_with_fowner_without_dac_override = [] {
    return into_a_container_namespace() && change_capabilities({CAP_DAC_OVERRIDE}, {});
  };
  // The real uid `real`, the effective uid `effective`, and the group `group` alone.
  const auto with_ids = [](uid_t real, uid_t effective, gid_t group) -> std::function<bool()> {
    return [=] {
      return setgroups(0, nullptr) == 0 && setresgid(group, group, group) == 0 &&
             setresuid(real, effective, effective) == 0;
    };
  };
  for (const Case& c : std::vector<Case>{
           {"another's link", 01777, {another_link}, "shared/out.csv", ""},
           {"the folder owner's link", 01777, {{"out.csv", "{dir}/private/kept.csv", kFolderOwner}}, "shared/out.csv",
            "private/kept.csv"},
           {"own link", 01777, {{"out.csv", "{dir}/private/kept.csv", kRoot}}, "shared/out.csv", "private/kept.csv"},
           {"another's link to a folder on the way", 01777, {{"sub", "{dir}/private", kAnother}}, "shared/sub/kept.csv",
            ""},
           {"another's link after own", 01777,
            {{"out.csv", "next.csv", kRoot}, {"next.csv", "{dir}/private/kept.csv", kAnother}}, "shared/out.csv", ""},
           {"another's link, not sticky", 0777, {another_link}, "shared/out.csv", "private/kept.csv"},
           {"another's link, sticky, its owner alone writes", 01755, {another_link}, "shared/out.csv",
            "private/kept.csv"},
           {"another's link, sticky, its group writes", 01775, {another_link}, "shared/out.csv", "private/kept.csv"},
           {"another's file", 01777, {another_file}, "shared/out.csv", ""},
           {"another's file behind own link", 01777, {{"out.csv", "theirs.csv", kRoot}, {"theirs.csv", "", kAnother}},
            "shared/out.csv", ""},
           {"the folder owner's file", 01777, {{"out.csv", "", kFolderOwner}}, "shared/out.csv", "shared/out.csv"},
           {"own file", 01777, {{"out.csv", "", kRoot}}, "shared/out.csv", "shared/out.csv"},
           {"another's file, not sticky", 0777, {another_file}, "shared/out.csv", "shared/out.csv"},
           {"another's file, sticky, its owner alone writes", 01755, {another_file}, "shared/out.csv",
            "shared/out.csv"},
           {"another's file, sticky, its group writes", 01775, {another_file}, "shared/out.csv", ""},
           {"own link, another real uid", 01777, {{"out.csv", "{dir}/private/kept.csv", kRoot}}, "shared/out.csv",
            "private/kept.csv", "", kAnother, kRoot},
           {"another's link, its owner the real uid", 01777, {another_link}, "shared/out.csv", "", denied, kAnother,
            kRoot},
           {"the folder owner's file, another writer", 01777, {{"out.csv", "", kFolderOwner}}, "shared/out.csv", "",
            not_permitted, kAnother, kAnother},
           {"the folder owner's file, a set-user-ID root writer", 01777, {{"out.csv", "", kFolderOwner}},
            "shared/out.csv", "shared/out.csv", "", kAnother, kRoot},
           // The rename over another's file follows CAP_FOWNER, not uid 0. Without /proc the temporary
           // file has a name from the start: a refusal only at the rename would leave it there, given
           // to the file's owner, where its writer could not remove it.
           {"the folder owner's file, another writer with CAP_FOWNER", 01777, {{"out.csv", "", kFolderOwner}},
            "shared/out.csv", "shared/out.csv", "", kRoot, kRoot, as_user(kAnother, {}, {CAP_FOWNER})},
           {"the folder owner's file, root without CAP_FOWNER or /proc", 01777, {{"out.csv", "", kAnother}},
            "shared/out.csv", "", not_permitted, kRoot, kRoot, root_without_fowner_or_proc, kAnother},
           // From user namespaces that do not map every id: a user's own (`unshare -r`), mapping it
           // alone, and a rootless container's, mapping 100000 to 165535 as 0 to 65535.
           {"another's link, a user's own namespace mapping neither owner", 01777, {strangers_link},
            "shared/out.csv", "", denied, kRoot, kRoot, user_in_own_namespace, kRoot},
           {"another's link, a container's root, a folder of an owner it does not map", 01777, {strangers_link},
            "shared/out.csv", "", denied, kRoot, kRoot, in_a_container(), kOtherStranger},
           {"another's link, the container's nobody", 01777, {strangers_link}, "shared/out.csv", "", denied, kRoot,
            kRoot, in_a_container(65534), kMapped},
           {"own link, the container's nobody", 01777, {{"out.csv", "{dir}/private/kept.csv", kContainerNobody}},
            "shared/out.csv", "", denied, kRoot, kRoot, in_a_container(65534), kMapped},
           {"own link, a container's root", 01777, {{"out.csv", "{dir}/private/kept.csv", kMapped}},
            "shared/out.csv", "private/kept.csv", "", kRoot, kRoot, in_a_container(), kOtherStranger},
           {"another's file, a container's root, a folder of an owner it does not map", 01777, {strangers_file},
            "shared/out.csv", "", denied, kRoot, kRoot, in_a_container(), kOtherStranger},
           {"own file, a container's root", 01777, {{"out.csv", "", kMapped}}, "shared/out.csv", "shared/out.csv", "",
            kRoot, kRoot, in_a_container(), kOtherStranger},
           {"another's file, the container's nobody", 01777, {strangers_file}, "shared/out.csv", "", denied, kRoot,
            kRoot, in_a_container(65534), kMapped},
           {"own file, the container's nobody", 01777, {{"out.csv", "", kContainerNobody}}, "shared/out.csv",
            "shared/out.csv", "", kRoot, kRoot, in_a_container(65534), kMapped},
           {"a file of a user a container's root maps, of a group it does not", 01777,
            {{"out.csv", "", kMapped + 5, kStranger}}, "shared/out.csv", "", not_permitted, kRoot, kRoot,
            in_a_container(), kMapped + 5},
           // The owner of a folder may rename over anything in it: whether a file that reads as the
           // overflow id is the process's own is asked of the kernel, also in the process's own folder.
           {"another's file, the container's nobody, its own folder", 01777, {strangers_file}, "shared/out.csv", "",
            denied, kRoot, kRoot, in_a_container(65534), kContainerNobody},
           // The kernel answers before the open takes effect: the other user's lease is not broken.
           {"another's file under its owner's read lease, the container's nobody without capabilities, its own folder",
            01777, {strangers_file}, "shared/out.csv", "", denied, kRoot, kRoot, nobody_without_capabilities,
            kContainerNobody, true},
           {"another's file under its owner's read lease, a namespace without a map, with CAP_FOWNER there", 01777,
            {strangers_file}, "shared/out.csv", "", denied, kRoot, kRoot, in_an_unmapped_namespace, kFolderOwner,
            true},
           // With CAP_FOWNER over the container's own nobody, O_NOATIME passes on that user's file too:
           // whose it is, the open file is asked.
           {"the container nobody's file, a process the container does not map, with CAP_FOWNER there", 01777,
            {{"out.csv", "", kContainerNobody, kMapped + 5}}, "shared/out.csv", "", denied, kRoot, kRoot,
            unmapped_with_fowner, kMapped},
           {"another's file, the container's nobody, its own folder, without /proc", 01777, {strangers_file},
            "shared/out.csv", "", denied, kRoot, kRoot, nobody_without_proc, kContainerNobody},
           {"another's file, the container's nobody, its own folder its group writes", 01770, {strangers_file},
            "shared/out.csv", "", denied, kRoot, kRoot, in_a_container(65534), kContainerNobody},
           {"own file, the container's nobody, its own folder", 01777, {{"out.csv", "", kContainerNobody}},
            "shared/out.csv", "shared/out.csv", "", kRoot, kRoot, in_a_container(65534), kContainerNobody},
           {"an append-only file, the container's nobody, its own folder", 01777,
            {{"out.csv", "", kContainerNobody, std::nullopt, FS_APPEND_FL}}, "shared/out.csv", "", not_permitted,
            kRoot, kRoot, in_a_container(65534), kContainerNobody},
           // The namespace maps its own nobody, so CAP_FOWNER lets its root rename over that user's file,
           // as the kernel does; not over an unmapped user's, nor over a file of a group read as 65534.
           {"the container nobody's file, its root, a folder others may not write", 01755,
            {{"out.csv", "", kContainerNobody, kMapped + 5}}, "shared/out.csv", "shared/out.csv", "", kRoot, kRoot,
            in_a_container(), kMapped + 2},
           {"the container nobody's file of its group, its root, a folder others may not write", 01755,
            {{"out.csv", "", kContainerNobody}}, "shared/out.csv", "", not_permitted, kRoot, kRoot, in_a_container(),
            kMapped + 2},
           {"another's file, a container's root, a folder others may not write", 01755,
            {{"out.csv", "", kStranger, kMapped + 5}}, "shared/out.csv", "", not_permitted, kRoot, kRoot,
            in_a_container(), kMapped + 2},
           // What the open refuses comes first: without CAP_DAC_OVERRIDE over an unmapped owner, such a
           // file its root may not write.
           {"another's file only its owner may write, a container's root, a folder others may not write", 01755,
            {{"out.csv", "", kStranger, kMapped + 5, 0, 0644}}, "shared/out.csv", "", denied, kRoot, kRoot,
            in_a_container(), kMapped + 2},
           // Where the rename rule refuses by what the file's owner and group read as, before any open,
           // the kernel is asked whether the process may write the file at all: its refusal comes first.
           {"another's file only its owner may write, a container's root without CAP_FOWNER", 01755,
            {{"out.csv", "", kStranger, kMapped + 5, 0, 0644}}, "shared/out.csv", "", denied, kRoot, kRoot,
            container_root_without_fowner, kMapped + 2},
           {"another's file only its owner may write, of a group a container's root does not map", 01755,
            {{"out.csv", "", kStranger, kStranger, 0, 0644}}, "shared/out.csv", "", denied, kRoot, kRoot,
            in_a_container(), kMapped + 2},
           {"another's file only its owner may write, a writer without capabilities", 01755,
            {{"out.csv", "", kStranger, kStranger, 0, 0644}}, "shared/out.csv", "", denied, 1000, 1000, nullptr,
            3002},
           // A kernel without that question keeps the rule's refusal.
           {"another's file only its owner may write, a container's root without CAP_FOWNER or faccessat2", 01755,
            {{"out.csv", "", kStranger, kMapped + 5, 0, 0644}}, "shared/out.csv", "", not_permitted, kRoot, kRoot,
            [=] { return container_root_without_fowner() && without_system_call(SYS_faccessat2); }, kMapped + 2},
           // A file the process may open for writing keeps the rule's refusal.
           {"a mapped user's file only its owner may write, a container's root without CAP_FOWNER", 01755,
            {{"out.csv", "", kMapped + 5, std::nullopt, 0, 0644}}, "shared/out.csv", "", not_permitted, kRoot, kRoot,
            container_root_without_fowner, kMapped + 2},
           // The kernel lets the owner of a folder rename over anything in it.
           {"another's file, a container's root, its own folder others may not write", 01755, {strangers_file},
            "shared/out.csv", "shared/out.csv", "", kRoot, kRoot, in_a_container(), kMapped},
           // The kernel's rename rule goes by the effective uid and the effective capabilities.
           {"another's file, root with CAP_FOWNER permitted, not effective", 01755, {another_file},
            "shared/out.csv", "", not_permitted, kRoot, kRoot, root_with_fowner_not_effective},
           {"another's file, its owner the effective uid of a writer without capabilities", 01777, {another_file},
            "shared/out.csv", "shared/out.csv", "", 3003, kAnother, nullptr, kRoot},
           // Wherever the rule refuses, what the kernel refuses first comes first. A read-only mount
           // comes before the rule, also where the open's O_NOATIME is what refuses the file (the
           // kernel looks at the flag before the mount), as a container's read-only volume has it.
           {"another's file, a container's root, a folder others may not write, a read-only mount", 01755,
            {{"out.csv", "", kStranger, kMapped + 5}}, "shared/out.csv", "", "Io error: Read-only file system", kRoot,
            kRoot, in_a_container(), kMapped + 2, false, true},
           {"another's file, the container's nobody without capabilities, a folder others may not write, a "
            "read-only mount",
            01755, {{"out.csv", "", kStranger, kMapped + 5}}, "shared/out.csv", "", "Io error: Read-only file system",
            kRoot, kRoot, nobody_without_capabilities, kMapped + 2, false, true},
           {"another's file, a container's root without CAP_FOWNER, a folder others may not write, a read-only mount",
            01755, {{"out.csv", "", kStranger, kMapped + 5}}, "shared/out.csv", "", "Io error: Read-only file system",
            kRoot, kRoot, container_root_without_fowner, kMapped + 2, false, true},
           // A folder the process may not write and search comes next, as rename() refuses it before its
           // sticky rule: by what the file's owner reads as, by O_NOATIME, by whose the open file is.
           {"another's file, a writer without capabilities, a folder others may not write", 01755,
            {{"out.csv", "", kStranger}}, "shared/out.csv", "", denied, 1000, 1000, nullptr, 3002},
           {"another's file, a writer without capabilities, a folder others may not write, not sticky", 0755,
            {{"out.csv", "", kStranger}}, "shared/out.csv", "", denied, 1000, 1000, nullptr, 3002},
           {"another's file, the container's nobody without capabilities, a folder others may not write", 01755,
            {{"out.csv", "", kStranger, kMapped + 5}}, "shared/out.csv", "", denied, kRoot, kRoot,
            nobody_without_capabilities, kMapped + 2},
           {"the container nobody's file, a process the container does not map, with CAP_FOWNER and no "
            "CAP_DAC_OVERRIDE there, a folder others may not write",
            01755, {{"out.csv", "", kContainerNobody, kMapped + 5}}, "shared/out.csv", "", denied, kRoot, kRoot,
            unmapped_with_fowner_without_dac_override, kMapped + 2},
           {"the container nobody's file, a process the container does not map, with CAP_FOWNER there, a folder "
            "others may not write",
            01755, {{"out.csv", "", kContainerNobody, kMapped + 5}}, "shared/out.csv", "", not_permitted, kRoot,
            kRoot, unmapped_with_fowner, kMapped + 2},
           // The file's own refusals come before the folder's; the folder's immutable attribute is
           // refused as rename() refuses it.
           {"an append-only file of another, a writer without capabilities, a folder others may not write", 01755,
            {{"out.csv", "", kStranger, std::nullopt, FS_APPEND_FL}}, "shared/out.csv", "", not_permitted, 1000, 1000,
            nullptr, 3002},
           {"another's file, a writer without capabilities, an immutable folder others may not write", 01755,
            {{"out.csv", "", kStranger}}, "shared/out.csv", "", not_permitted, 1000, 1000, nullptr, 3002, false,
            false, FS_IMMUTABLE_FL},
           // Both questions go by the effective ids, as the open and the rename do.
           {"another's file only its owner may write, its owner the real uid, a folder of that owner its group writes",
            01775, {{"out.csv", "", kStranger, std::nullopt, 0, 0644}}, "shared/out.csv", "", denied, kRoot, kRoot,
            with_ids(kStranger, 3002, kStranger), kStranger},
           {"another's file, a folder others may not write of the writer's real uid", 01755,
            {{"out.csv", "", kStranger}}, "shared/out.csv", "", denied, 3002, 1000, nullptr, 3002},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Attributed attributed;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directory(dir.file("private"));
    ASSERT_EQ(chmod(dir.file("private").c_str(), 0777), 0);  // so that any writer may write there
    std::vector<std::string> files = {dir.file("private/kept.csv")};
    write_file(files[0], "old");
    ASSERT_EQ(chmod(files[0].c_str(), 0666), 0);
    std::filesystem::create_directory(dir.file("shared"));
    for (const Entry& e : c.entries) {
      std::string name = dir.file("shared/" + e.name);
      if (e.text.empty()) {
        write_file(name, "old");
        ASSERT_EQ(chmod(name.c_str(), e.mode), 0);
        files.push_back(name);
      } else {
        std::string text = e.text.rfind("{dir}", 0) == 0 ? dir.path().string() + e.text.substr(5) : e.text;
        std::filesystem::create_symlink(text, name);
      }
      ASSERT_EQ(lchown(name.c_str(), e.owner, e.group.value_or(e.owner)), 0);
      if (e.attributes != 0 && set_attributes(name, e.attributes, true)) attributed.paths.push_back(name);
    }
    if (attributed.paths.size() != static_cast<size_t>(std::count_if(c.entries.begin(), c.entries.end(),
                                                               [](const Entry& e) { return e.attributes != 0; }))) {
      std::cout << "[ skipped  ] " << c.name << ", whose file attributes cannot be set here\n";
      continue;
    }
    ASSERT_EQ(chown(dir.file("shared").c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(chmod(dir.file("shared").c_str(), c.mode), 0);
    if (c.folder_attributes != 0) {
      if (!set_attributes(dir.file("shared"), c.folder_attributes, true)) {
        std::cout << "[ skipped  ] " << c.name << ", whose folder attributes cannot be set here\n";
        continue;
      }
      attributed.paths.push_back(dir.file("shared"));
    }
    std::optional<LeaseHolder> lease;
    if (c.leased) {
      lease.emplace(dir.file("shared/" + c.entries.front().name), c.entries.front().owner);
      if (!lease->holding()) {
        std::cout << "[ skipped  ] " << c.name << ", whose lease cannot be had here\n";
        continue;
      }
    }
    const std::set<std::string> before = tree(dir.path());
    std::function<bool()> writer = c.writer;
    if (c.read_only) {
      writer = [&c, shared = dir.file("shared")] { return on_a_read_only_mount(shared) && c.writer(); };
    }
    Written out = writer ? write_by(writer, FileFormat::Csv, dir.file(c.path), sample.schema, sample.batches)
                  : c.real == kRoot && c.effective == kRoot
                      ? write(FileFormat::Csv, dir.file(c.path), sample.schema, sample.batches)
                      : write_as(c.real, c.effective, FileFormat::Csv, dir.file(c.path), sample.schema, sample.batches);
    if (out.error == "<no such writer>") {
      std::cout << "[ skipped  ] " << c.name << ", whose writer cannot be had here\n";
      continue;
    }
    if (lease) EXPECT_EQ(lease->end(), "held");
    if (c.written.empty()) {
      EXPECT_EQ(out.error, c.error);
      EXPECT_EQ(out.pulled, 0) << "refused only once the result was read";
    } else {
      EXPECT_TRUE(out.ok) << out.error;
    }
    for (const std::string& file : files) {
      bool result = file == dir.file(c.written);
      EXPECT_EQ(read_file(file).substr(0, 3), result ? "i,s" : "old") << file;
    }
    EXPECT_EQ(tree(dir.path()), before);
  }
}

// What open(path, "w") would refuse for an existing target is refused, judged by opening it for
// writing; so is what no rename could put in place. Each fails before the result is read, with the
// errno open() or the rename gives, and changes nothing.
TEST_F(ResultFiles, WhatOpenOrTheRenameRefusesFailsFirst) {
  Sample sample;
  struct Setting {  // what a case made, undone at its end
    Attributed attributed;
    std::vector<pid_t> children;
    ~Setting() {
      for (pid_t child : children) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
      }
    }
  };
  // A child that runs `body` and then waits to be killed; false if it did not report `body` done.
  auto holding = [](Setting& s, const std::function<bool()>& body) {
    int ready[2];
    if (pipe(ready) != 0) return false;
    pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      alarm(60);
      if (body()) (void)!::write(ready[1], "r", 1);
      _exit((pause(), 0));
    }
    close(ready[1]);
    if (child > 0) s.children.push_back(child);
    char byte = 0;
    bool done = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return done;
  };
  // A copy of sleep(1) in the test's folder, run until the case ends: its process's id.
  auto running = [](const TempDir& dir, Setting& s) -> std::optional<pid_t> {
    std::error_code failed;
    std::filesystem::copy_file("/bin/sleep", dir.file("sleeper"), failed);
    if (failed || chmod(dir.file("sleeper").c_str(), 0755) != 0) return std::nullopt;
    int exec[2];  // closed by a successful exec
    if (pipe2(exec, O_CLOEXEC) != 0) return std::nullopt;
    pid_t child = fork();
    if (child == 0) {
      execl(dir.file("sleeper").c_str(), "sleeper", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(exec[1]);
    char byte = 0;
    bool ran = child > 0 && read(exec[0], &byte, 1) == 0;
    close(exec[0]);
    if (child > 0) s.children.push_back(child);
    if (!ran) return std::nullopt;
    return child;
  };
  // The file "kept.csv" in the test's folder, or in its "folder"; with the attributes `flags` on
  // the file or on that folder.
  auto attributed = [](int flags, bool on_folder, bool existing = true) {
    return [=](const TempDir& dir, Setting& s) -> std::optional<std::string> {
      std::string holder = on_folder ? dir.file("folder") : dir.path().string();
      std::filesystem::create_directory(dir.file("folder"));
      std::string file = holder + "/kept.csv";
      if (existing) write_file(file, "old");
      std::string marked = on_folder ? holder : file;
      if (!set_attributes(marked, flags, true)) return std::nullopt;
      s.attributed.paths.push_back(marked);
      return file;
    };
  };
  const std::string not_permitted = "Io error: Operation not permitted";
  struct Case {
    const char* name;
    // Makes what the case needs and gives the path written; none: the case cannot be had here.
    std::function<std::optional<std::string>(const TempDir&, Setting&)> setup;
    std::string error;
    bool as_nobody = false;  // written by another user than root
  };
  for (const Case& c : std::vector<Case>{
           {"a running program",
            [&](const TempDir& dir, Setting& s) -> std::optional<std::string> {
              if (!running(dir, s)) return std::nullopt;
              return dir.file("sleeper");
            },
            "Io error: Text file busy"},
           {"a running program, by its process's link to it",
            [&](const TempDir& dir, Setting& s) -> std::optional<std::string> {
              std::optional<pid_t> sleeper = running(dir, s);
              if (!sleeper) return std::nullopt;
              return "/proc/" + std::to_string(*sleeper) + "/exe";
            },
            "Io error: Text file busy"},
           {"an append-only file", attributed(FS_APPEND_FL, false), not_permitted},
           {"an immutable file", attributed(FS_IMMUTABLE_FL, false), not_permitted},
           // Seen in the mount namespace of a child, through its root, so that the mount ends with it.
           {"a file mounted over the target",
            [&](const TempDir& dir, Setting& s) -> std::optional<std::string> {
              write_file(dir.file("kept.csv"), "old");
              write_file(dir.file("over.csv"), "over");
              if (geteuid() != 0) return std::nullopt;
              bool mounted = holding(s, [&] {
                return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount(dir.file("over.csv").c_str(), dir.file("kept.csv").c_str(), nullptr, MS_BIND, nullptr) == 0;
              });
              if (!mounted) return std::nullopt;
              return "/proc/" + std::to_string(s.children.back()) + "/root" + dir.file("kept.csv");
            },
            "Io error: Device or resource busy"},
           {"an existing target in an append-only folder", attributed(FS_APPEND_FL, true), not_permitted},
           // The attribute is read without reading the folder: the rename would fail only once the
           // result was written, and leave a hidden file that nobody may remove.
           {"an existing target in an append-only folder the writer may search and write, not read",
            [&](const TempDir& dir, Setting& s) -> std::optional<std::string> {
              if (geteuid() != 0) return std::nullopt;
              const std::string folder = dir.file("folder"), file = folder + "/kept.csv";
              std::filesystem::create_directory(folder);
              write_file(file, "old");
              // Set before the attribute, which forbids changing them.
              if (chown(file.c_str(), 65534, 65534) != 0 || chmod(folder.c_str(), 0733) != 0 ||
                  chmod(dir.path().c_str(), 0711) != 0 || !set_attributes(folder, FS_APPEND_FL, true)) {
                return std::nullopt;
              }
              s.attributed.paths.push_back(folder);
              return file;
            },
            not_permitted, true},
           {"an existing target in an immutable folder", attributed(FS_IMMUTABLE_FL, true), not_permitted},
           {"a new target in an immutable folder", attributed(FS_IMMUTABLE_FL, true, false), not_permitted},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Setting setting;
    std::optional<std::string> path = c.setup(dir, setting);
    if (!path) {
      std::cout << "[ skipped  ] " << c.name << ", which cannot be had here\n";
      continue;
    }
    const auto before = snapshot(dir.path());
    Written out = c.as_nobody ? write_as(65534, 65534, FileFormat::Csv, *path, sample.schema, sample.batches)
                              : write(FileFormat::Csv, *path, sample.schema, sample.batches);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.pulled, 0) << "refused only once the result was read";
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// A file another process holds a lease on is waited for as open() waits: the call writes it once
// the holder gives the lease up (here a second after it is told to give it up). The deadline and an
// interrupt end that wait as they end a write, before the result is read and with nothing changed.
TEST_F(ResultFiles, ALeasedTargetIsWaitedForAsOpenWaits) {
  Sample sample;
  static std::atomic<int> checks{0};
  struct Case {
    const char* name;
    bool gives_up;  // the holder, a second after it is told to
    WriteLimits limits;
    std::string error;  // none: written
  };
  for (const Case& c : std::vector<Case>{
           {"the holder gives it up", true, {30, nullptr}, ""},
           {"the deadline comes first", false, {1, nullptr}, "query execution timed out"},
           {"an interrupt comes first", false, {30, [] { return ++checks > 5 ? 1 : 0; }}, "interrupted"},
       }) {
    SCOPED_TRACE(c.name);
    checks = 0;
    TempDir dir;
    const std::string target = dir.file("kept.csv");
    write_file(target, "old");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      close(ready[0]);
      alarm(60);
      const sigset_t told = block_lease_breaks();
      int file = open(target.c_str(), O_RDONLY);
      if (file < 0 || fcntl(file, F_SETLEASE, F_RDLCK) != 0) _exit(2);
      (void)!::write(ready[1], "r", 1);
      struct timespec at_most {30, 0};
      if (sigtimedwait(&told, nullptr, &at_most) != SIGIO) _exit(3);
      if (c.gives_up) {
        sleep(1);
        fcntl(file, F_SETLEASE, F_UNLCK);
      }
      _exit((pause(), 0));
    }
    close(ready[1]);
    char byte = 0;
    const bool leased = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!leased) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
      GTEST_SKIP() << "no lease can be had here";
    }
    const auto before = snapshot(dir.path());
    int pulled = 0;
    BatchSource batches = source_of(sample.batches);
    const auto start = std::chrono::steady_clock::now();
    auto written = write_result_file(
        FileFormat::Csv, target, sample.schema,
        [&] {
          ++pulled;
          return batches();
        },
        c.limits);
    const auto took = std::chrono::steady_clock::now() - start;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_LT(took, std::chrono::seconds(10));
    if (c.error.empty()) {
      ASSERT_TRUE(written) << written.error().text;
      EXPECT_GE(took, std::chrono::milliseconds(900)) << "written before the holder gave the lease up";
      EXPECT_THAT(read_file(target), ::testing::StartsWith("i,s,f,b\n"));
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, c.error);
    EXPECT_EQ(written.error().interrupted, c.limits.interrupted != nullptr);
    EXPECT_EQ(pulled, 0);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// A folder with the append-only attribute takes a new file but lets nothing be renamed or removed:
// a new target is made where the file system links a nameless file in, and what would need a
// rename (a named temporary file, a file that appeared at the target meanwhile) fails before
// anything is left that nobody could remove. So does a folder that gets the attribute while the
// result is written (here as the source ends), for a target being replaced or one where a file
// appeared: nothing is linked in under a hidden name there.
TEST_F(ResultFiles, AnAppendOnlyFolderTakesOnlyANewFileLinkedIn) {
  Sample sample;
  struct Case {
    Way way;
    bool appears;           // a file appears at a new target's name as the source ends ("meanwhile")
    bool existing = false;  // the target is there at the start ("old")
    bool meanwhile = false;  // the folder gets the attribute as the source ends, not before the call
  };
  for (const Case& c : std::vector<Case>{
           {Way::Nameless, false},
           {Way::Named, false},
           {Way::Nameless, true},  // with the named way refused before anything could appear
           {Way::Nameless, false, true, true},
           {Way::Nameless, true, false, true},
       }) {
    SCOPED_TRACE(::testing::Message() << way_name(c.way) << (c.appears ? ", a file appearing meanwhile" : "")
                                      << (c.existing ? ", a target being replaced" : "")
                                      << (c.meanwhile ? ", the attribute set as the source ends" : ""));
    TempDir dir;
    const std::string folder = dir.file("folder"), target = folder + "/out";
    std::filesystem::create_directory(folder);
    if (c.existing) write_file(target, "old");
    if (!set_attributes(folder, FS_APPEND_FL, true)) GTEST_SKIP() << "no append-only folder can be had here";
    if (c.meanwhile) set_attributes(folder, FS_APPEND_FL, false);
    std::optional<bool> passed = run_way(c.way, dir, [&] {
      int pulled = 0;
      BatchSource batches = source_of(sample.batches);
      auto written = write_result_file(FileFormat::Csv, target, sample.schema,
                                       [&]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
                                         ++pulled;
                                         auto batch = batches();
                                         if (batch.ok() && *batch == nullptr) {
                                           if (c.appears) write_file(target, "meanwhile");
                                           if (c.meanwhile) set_attributes(folder, FS_APPEND_FL, true);
                                         }
                                         return batch;
                                       });
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
      const bool made = c.way == Way::Nameless && !c.appears && !c.existing;
      const std::string left = c.existing ? "old" : c.appears ? "meanwhile" : "";
      bool as_expected = made ? written && read_file(target).rfind("i,s,f,b\n", 0) == 0
                              : !written && written.error().text == "Io error: Operation not permitted" &&
                                    (left.empty() ? pulled == 0 : read_file(target) == left);
      as_expected &= names == (made || !left.empty() ? std::vector<std::string>{"out"} : std::vector<std::string>{});
      if (!as_expected) {
        std::cout << (written ? "written" : written.error().text) << ", " << pulled << " pulled, " << names.size()
                  << " names in the folder\n";
      }
      return as_expected;
    });
    set_attributes(folder, FS_APPEND_FL, false);
    if (!passed) {
      std::cout << "[ skipped  ] this way, which cannot be had here\n";
      continue;
    }
    EXPECT_TRUE(*passed);
  }
}

// Runs `write` (which gives the child's exit code) in a child traced from one system call's entry or
// exit to the next: the named way in a child without /proc. `entering` sees each call (its number and
// arguments) as the child enters it, while the child stands still. The child's exit code (-signal);
// 2: the way cannot be had here.
using SystemCall = decltype(__ptrace_syscall_info::entry);
int traced_write(Way way, const std::string& folder, const std::function<int()>& write,
                 const std::function<void(const SystemCall& call)>& entering) {
  pid_t child = fork();
  if (child < 0) return -1000;
  if (child == 0) {
    bool ready = way == Way::Nameless ||
                 (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  umount2("/proc", MNT_DETACH) == 0);
    if (way == Way::Nameless) {
      int probe = open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
      ready = probe >= 0;
      if (ready) close(probe);
    }
    if (!ready || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    alarm(30);
    if (raise(SIGSTOP) != 0) _exit(3);
    _exit(write());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1001;
  if (WIFSTOPPED(status)) {
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    for (int pass_on = 0; ptrace(PTRACE_SYSCALL, child, nullptr, pass_on) == 0;) {
      if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) break;
      pass_on = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
      __ptrace_syscall_info call {};
      if (pass_on == 0 && ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof call, &call) > 0 &&
          call.op == PTRACE_SYSCALL_INFO_ENTRY) {
        entering(call.entry);
      }
    }
  }
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The calls that give the result its name: a link of the nameless file or a rename.
bool names_the_result(const SystemCall& call) {
  return call.nr == SYS_linkat || call.nr == SYS_renameat || call.nr == SYS_renameat2 || call.nr == SYS_rename;
}

// A file that appears at a new target's name at the very moment the result is put in place (made
// here by a tracer as the writer enters the call that links or renames the file in) is replaced
// only as a file found there at the start would be: another user's file in a shared sticky folder
// stays as it was, for root too. One that is there at every exclusive rename and gone again at every
// look makes the bounded tries end ("File exists") without the result. Nothing is left beside it.
// Both ways of the temporary file. Without /proc, an existing target is opened for writing by its
// name: a file put there in its place meanwhile is found out, and neither judged nor replaced. A
// file of root's put in the place of the writer's own target before the result takes its name, made
// until one has the inode number of the file judged at the start (ext4 hands a freed number out
// again at once), is judged as any other file and refused: the file judged is held until then, so
// no other file can have its number.
TEST_F(ResultFiles, AFileThatAppearsAsTheResultIsPutInPlaceIsJudgedFirst) {
  Sample sample;
  struct Planting {
    int planted = 0;
    bool there = false;
    bool made = false;  // the writer made its temporary file
  };
  struct Case {
    const char* name;
    bool shared;  // in a sticky folder that everyone may write, of another user
    // What the tracer does as the writer enters `call`.
    std::function<void(const SystemCall& call, const std::string& target, Planting& p)> entering;
    std::string error, left;
    bool existing = false;  // the target is there at the start, and "other" beside it
    std::vector<Way> ways = {Way::Nameless, Way::Named};
    bool by_nobody = false;  // written by nobody, whose own target is there at the start in a folder of its own
  };
  for (const Case& c : std::vector<Case>{
           {"another user's file, once", true,
            [](const SystemCall& call, const std::string& target, Planting& p) {
              if (p.planted > 0 || !names_the_result(call)) return;
              write_file(target, "theirs");
              if (lchown(target.c_str(), 65533, 65533) == 0) ++p.planted;
            },
            "Io error: Permission denied", "theirs"},
           {"a file at every exclusive rename, gone at every look", false,
            [](const SystemCall& call, const std::string& target, Planting& p) {
              if (names_the_result(call)) {
                write_file(target, "planted");
                p.there = true;
                ++p.planted;
              } else if (p.there && (call.nr == SYS_openat || call.nr == SYS_newfstatat || call.nr == SYS_statx)) {
                unlink(target.c_str());
                p.there = false;
              }
            },
            "Io error: File exists", "planted"},
           {"another file swapped in as the target is opened for writing by its name", false,
            [](const SystemCall& call, const std::string& target, Planting& p) {
              const auto flags = static_cast<int>(call.args[2]);
              if (p.planted > 0 || call.nr != SYS_openat || static_cast<int>(call.args[0]) == AT_FDCWD ||
                  (flags & O_ACCMODE) != O_WRONLY || (flags & O_CREAT) != 0) {
                return;
              }
              const std::string other = std::filesystem::path(target).replace_filename("other").string();
              if (rename(other.c_str(), target.c_str()) == 0) ++p.planted;
            },
            "Io error: No such file or directory", "swapped in", true, {Way::Named}},
           // As the writer links the result in under a hidden name, or looks at the target before the
           // rename of a named temporary file.
           {"root's file swapped in with the inode number of the writer's own", false,
            [](const SystemCall& call, const std::string& target, Planting& p) {
              const auto flags = static_cast<int>(call.args[2]);
              const bool opened = call.nr == SYS_openat;
              if (opened && ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)) p.made = true;
              if (p.planted > 0 || !p.made || !(names_the_result(call) || (opened && (flags & O_PATH) != 0))) return;
              struct stat judged {}, made {};
              if (lstat(target.c_str(), &judged) != 0 || unlink(target.c_str()) != 0) return;
              // A new file takes the lowest free number: a freed one comes back once those below it are taken.
              std::vector<std::string> files;
              for (int i = 0; i < 1000 && (files.empty() || made.st_ino != judged.st_ino); ++i) {
                files.push_back(std::filesystem::path(target).replace_filename("root-" + std::to_string(i)).string());
                write_file(files.back(), "root's");
                if (chmod(files.back().c_str(), 0644) != 0 || stat(files.back().c_str(), &made) != 0) return;
              }
              if (rename(files.back().c_str(), target.c_str()) != 0) return;
              files.pop_back();
              for (const std::string& file : files) unlink(file.c_str());
              ++p.planted;
            },
            "Io error: Permission denied", "root's", false, {Way::Nameless, Way::Named}, true},
       }) {
    for (Way way : c.ways) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << way_name(way));
      if ((c.shared || c.by_nobody) && geteuid() != 0) {
        std::cout << "[ skipped  ] another user's file is made by root\n";
        continue;
      }
      TempDir dir;
      std::string folder = dir.path().string();
      if (c.shared || c.by_nobody) {
        folder = dir.file(c.shared ? "shared" : "own");
        std::filesystem::create_directory(folder);
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.shared ? 01777 : 0755), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
      }
      const std::string target = folder + "/out";
      if (c.existing) {
        write_file(target, "old");
        write_file(folder + "/other", "swapped in");
      }
      if (c.by_nobody) {
        // Where the file system does not hand a freed inode number out again at once, the row can
        // only swap in a file of another number.
        const std::string probe = folder + "/probe";
        struct stat first {}, again {};
        write_file(probe, "");
        ASSERT_TRUE(stat(probe.c_str(), &first) == 0 && unlink(probe.c_str()) == 0);
        write_file(probe, "");
        ASSERT_TRUE(stat(probe.c_str(), &again) == 0 && unlink(probe.c_str()) == 0);
        if (first.st_ino != again.st_ino) std::cout << "[   note   ] no freed inode number came back here\n";
        write_file(target, "old");
        ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
      }
      Planting planting;
      int code = traced_write(
          way, folder,
          [&] {  // nothing looks at the target after the write: the tracer would take it for the writer's look
            if (c.by_nobody && !(setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                                 setresuid(65534, 65534, 65534) == 0)) {
              return 6;
            }
            auto written = write_result_file(FileFormat::Csv, target, sample.schema, source_of(sample.batches));
            if (written) return 4;
            if (written.error().text == c.error) return 0;
            std::cout << written.error().text << std::endl;
            return 5;
          },
          [&](const SystemCall& call) { c.entering(call, target, planting); });
      if (code == 2) {
        std::cout << "[ skipped  ] this way, which cannot be had here\n";
        continue;
      }
      EXPECT_EQ(code, 0) << "3: not stopped; 4: written; 5: another failure; 6: not nobody; <0: a signal";
      EXPECT_GT(planting.planted, 0);
      EXPECT_EQ(read_file(target), c.left);
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"out"});
    }
  }
}

// What appears at a new target's name while the result is written (here as the source ends) is
// judged by every rule a file found there at the start is judged by, and refused as that one would
// be: a folder, what is not a regular file, a running program, a file the writer may not write.
// Nothing is left beside it and the entry stays as it was. Both ways of the temporary file.
TEST_F(ResultFiles, WhatAppearsAtANewTargetIsJudgedAsAFileFoundThereAtTheStart) {
  Sample sample;
  struct Case {
    const char* name;
    // Puts the entry at `target`; a program it starts goes to `running`. False: not had here.
    std::function<bool(const std::string& target, pid_t& running)> plant;
    std::string error;
    bool not_root = false;  // written by another user than root where the test runs as root
  };
  for (const Case& c : std::vector<Case>{
           {"a folder", [](const std::string& target, pid_t&) { return mkdir(target.c_str(), 0755) == 0; },
            "Io error: Is a directory"},
           {"a FIFO", [](const std::string& target, pid_t&) { return mkfifo(target.c_str(), 0644) == 0; },
            "Io error: not a regular file"},
           {"a running program",
            [](const std::string& target, pid_t& running) {
              std::error_code failed;
              std::filesystem::copy_file("/bin/sleep", target, failed);
              int exec[2];  // closed by a successful exec
              if (failed || chmod(target.c_str(), 0755) != 0 || pipe2(exec, O_CLOEXEC) != 0) return false;
              running = fork();
              if (running == 0) {
                execl(target.c_str(), "sleeper", "60", static_cast<char*>(nullptr));
                _exit(127);
              }
              close(exec[1]);
              char byte = 0;
              bool ran = running > 0 && read(exec[0], &byte, 1) == 0;
              close(exec[0]);
              return ran;
            },
            "Io error: Text file busy"},
           {"a file the writer may not write",
            [](const std::string& target, pid_t&) {
              write_file(target, "planted");
              return chmod(target.c_str(), 0444) == 0;
            },
            "Io error: Permission denied", true},
       }) {
    for (Way way : {Way::Nameless, Way::Named}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << way_name(way));
      TempDir dir;
      ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
      const std::string target = dir.file("out");
      std::optional<bool> passed = run_way(way, dir, [&] {
        int code = in_child([&] {
          if (c.not_root && geteuid() == 0 &&
              !(setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                setresuid(65534, 65534, 65534) == 0)) {
            return 2;
          }
          pid_t running = 0;
          bool planted = false;
          struct stat there {};
          BatchSource batches = source_of(sample.batches);
          auto written = write_result_file(FileFormat::Csv, target, sample.schema,
                                           [&]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
                                             auto batch = batches();
                                             if (batch.ok() && *batch == nullptr && !planted) {
                                               planted = c.plant(target, running) && lstat(target.c_str(), &there) == 0;
                                             }
                                             return batch;
                                           });
          struct stat after {};
          const bool kept = lstat(target.c_str(), &after) == 0 && after.st_ino == there.st_ino &&
                            after.st_mode == there.st_mode && after.st_size == there.st_size;
          if (running > 0) {
            kill(running, SIGKILL);
            waitpid(running, nullptr, 0);
          }
          if (!planted) return 3;
          if (written) return 4;
          if (written.error().text != c.error) {
            std::cout << written.error().text << std::endl;
            return 5;
          }
          return kept && entries(dir) == std::vector<std::string>{"out"} ? 0 : 6;
        });
        if (code != 0) {
          std::cout << "the writer ended with " << code
                    << " (2: not another user; 3: not planted; 4: written; 5: another failure; 6: changed or left)"
                    << std::endl;
        }
        return code == 0;
      });
      if (!passed) {
        std::cout << "[ skipped  ] this way, which cannot be had here\n";
        continue;
      }
      EXPECT_TRUE(*passed) << "see the child's exit code in the lines above";
    }
  }
}

TEST_F(ResultFiles, ManyBatchesOfManyRowsStayInOrder) {
  TempDir dir;
  auto schema = arrow::schema({arrow::field("n", arrow::int64())});
  constexpr int64_t kRows = 7000, kBatches = 40;
  Batches batches;
  std::string expected_csv = "n\n", expected_json = "[";
  for (int64_t b = 0; b < kBatches; ++b) {
    arrow::Int64Builder builder;
    for (int64_t i = 0; i < kRows; ++i) {
      int64_t value = b * kRows + i;
      ASSERT_TRUE(builder.Append(value).ok());
      expected_csv += std::to_string(value) + "\n";
      expected_json += (value == 0 ? "" : ",") + std::string("{\"n\":") + std::to_string(value) + "}";
    }
    batches.push_back(arrow::RecordBatch::Make(schema, kRows, {builder.Finish().ValueOrDie()}));
  }
  expected_json += "]";
  Written csv = write(FileFormat::Csv, dir.file("big.csv"), schema, batches);
  ASSERT_TRUE(csv.ok);
  EXPECT_TRUE(csv.bytes == expected_csv);
  Written json = write(FileFormat::JsonArray, dir.file("big.json"), schema, batches);
  ASSERT_TRUE(json.ok);
  EXPECT_TRUE(json.bytes == expected_json);
  // A failed item after many batches still leaves no file.
  Written failed = write(FileFormat::JsonLines, dir.file("failed.jsonl"), schema, batches, "IOError: late failure");
  EXPECT_EQ(failed.error, "IOError: late failure");
  EXPECT_FALSE(std::filesystem::exists(dir.file("failed.jsonl")));
}


constexpr FileFormat kFormats[] = {FileFormat::Csv, FileFormat::JsonArray, FileFormat::JsonLines, FileFormat::Parquet};

// A writer that may not give the file the replaced file's owner still gives it its group, one it
// belongs to: here a process of another user in the file's group rewrites root:5678 0660.
TEST_F(ResultFiles, AReplacedFileKeepsItsGroupWhenItsOwnerCannotBeKept) {
  if (geteuid() != 0) GTEST_SKIP() << "the writer is made another user by root";
  constexpr gid_t kGroup = 5678;
  TempDir dir;
  Sample sample;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::string target = dir.file("shared.csv");
  write_file(target, "old");
  ASSERT_EQ(chown(target.c_str(), 0, kGroup), 0);
  ASSERT_EQ(chmod(target.c_str(), 0660), 0);
  int code = in_child([&] {
    if (setgroups(1, &kGroup) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 2;
    return write(FileFormat::Csv, target, sample.schema, sample.batches).ok ? 0 : 1;
  });
  ASSERT_EQ(code, 0) << "1: the write failed; 2: the child could not become another user";
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_THAT(read_file(target), ::testing::StartsWith("i,s,f,b\n"));
}

// A replaced file keeps the set-ID bits that open(path, "w") leaves when it truncates the file,
// compared with a file truncated so beside it by the same writer, also for an empty result (nothing
// written: no write makes the kernel drop them). A writer with CAP_FSETID in the initial user
// namespace keeps both; any other loses set-user-ID, and set-group-ID where the group may execute
// the file, or where the writer is not in that group and has no CAP_FSETID in a user namespace that
// maps the file's owner and group. A set-ID bit also
// goes with an owner or group that was not kept (where open() keeps them, since it writes into the
// file itself): set-user-ID where the result's owner is not the replaced file's, set-group-ID where
// its group is not. An owner or group that the writer's namespace does not map, which it sees as
// the overflow id, is not kept: the result is the writer's, never the namespace's own "nobody".
TEST_F(ResultFiles, AReplacedFileLosesItsSetIdsAsATruncatingOpenMakesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "the writer is made another user by root";
  Sample sample;
  const auto root = [] { return true; };
  const auto root_without_chown = [] { return change_capabilities({CAP_CHOWN}, {}); };
  const auto root_without_fowner = [] { return change_capabilities({CAP_FOWNER}, {}); };
  const auto root_in_a_user_namespace = in_own_user_namespace;
  const auto root_of_a_container = in_a_container();
  struct Ids {
    uid_t uid;
    gid_t gid;
  };
  struct Case {
    const char* name;
    std::function<bool()> writer;
    uid_t owner;  // of the file replaced
    gid_t group;
    mode_t mode;
    FileFormat format;
    bool empty;  // the result has no batch
    mode_t after;
    // Where the result's owner or group is not the one open() keeps: the result's own. Its mode is
    // then compared with open()'s only where `like_open`.
    std::optional<Ids> owned_by = std::nullopt;
    bool like_open = true;
  };
  for (const Case& c : std::vector<Case>{
           {"the owner, an empty CSV", as_user(65534, {}), 65534, 65534, 06775, FileFormat::Csv, true, 0775},
           {"the owner, an empty JSON lines", as_user(65534, {}), 65534, 65534, 06775, FileFormat::JsonLines, true, 0775},
           {"the owner, a CSV", as_user(65534, {}), 65534, 65534, 06775, FileFormat::Csv, false, 0775},
           {"the owner, set-group-ID without group-execute", as_user(65534, {}), 65534, 65534, 06765, FileFormat::Csv,
            true, 02765},
           {"root, an empty CSV", root, 65534, 65534, 06775, FileFormat::Csv, true, 06775},
           {"root, a CSV", root, 65534, 65534, 06775, FileFormat::Csv, false, 06775},
           {"root, set-group-ID", root, 1000, 1000, 02755, FileFormat::Csv, true, 02755},
           {"root in a user namespace, set-user-ID, an empty CSV", root_in_a_user_namespace, 0, 0, 04755,
            FileFormat::Csv, true, 0755},
           {"root in a user namespace, both, an empty CSV", root_in_a_user_namespace, 0, 0, 06755, FileFormat::Csv,
            true, 0755},
           {"the owner outside the file's group, set-group-ID without group-execute", as_user(65534, {65534}), 65534, 40,
            02644, FileFormat::Csv, true, 0644, Ids{65534, 65534}},
           // A user's set-user-ID file never becomes root's.
           {"root without CAP_CHOWN, another user's set-user-ID file", root_without_chown, 1000, 1000, 04755,
            FileFormat::Csv, true, 0755, Ids{0, 0}, false},
           {"root without CAP_CHOWN, both", root_without_chown, 1000, 1000, 06755, FileFormat::Csv, false, 0755,
            Ids{0, 0}, false},
           {"a user with CAP_FSETID in the file's group, another user's file", as_user(1000, {2000}, {CAP_FSETID}),
            1001, 2000, 04775, FileFormat::Csv, true, 0775, Ids{1000, 2000}, false},
           // Judged by the owner the result has, not by a call that failed: the group is not kept.
           {"a user with CAP_FSETID, its own file of a group it is not in", as_user(1000, {}, {CAP_FSETID}), 1000,
            3000, 06775, FileFormat::Csv, true, 04775, Ids{1000, 1000}, false},
           {"root of a container, a file of an owner it does not map", root_of_a_container, 1000, 1000, 02666,
            FileFormat::Csv, true, 0666, Ids{kMapped, kMapped}},
           {"root of a container, a set-user-ID file it does not map", root_of_a_container, 1000, 1000, 04766,
            FileFormat::Csv, false, 0766, Ids{kMapped, kMapped}},
           {"root of a container, a file of a group it maps and is not in", root_of_a_container, kMapped + 5,
            kMapped + 5, 02644, FileFormat::Csv, true, 02644},
           // CAP_FSETID counts for set-user-ID, and for a group that may execute the file, only in the
           // initial namespace.
           {"root of a container, a file it maps", root_of_a_container, kMapped + 5, kMapped + 5, 06755,
            FileFormat::Csv, false, 0755},
           {"root of a container, a set-user-ID file it maps", root_of_a_container, kMapped + 5, kMapped + 5,
            04644, FileFormat::Csv, true, 0644},
           // Where the owner is not mapped, the namespace's CAP_FSETID counts for nothing on the replaced
           // file: open() leaves set-group-ID only to a member of its group, whatever the result's owner.
           {"root of a container, a file of an owner it does not map and a group it maps and is not in",
            root_of_a_container, 3001, kMapped + 5, 02666, FileFormat::Csv, true, 0666, Ids{kMapped, kMapped + 5}},
           {"root of a container, the same as Parquet", root_of_a_container, 3001, kMapped + 5, 02666,
            FileFormat::Parquet, false, 0666, Ids{kMapped, kMapped + 5}},
           {"root of a container, a file of an owner it does not map and of its own group", root_of_a_container,
            3001, kMapped, 02666, FileFormat::Csv, false, 02666, Ids{kMapped, kMapped}},
           {"root of a container in the file's group by a supplementary group, a file of an owner it does not map",
            in_a_container(0, {5}), 3001, kMapped + 5, 02666, FileFormat::Csv, true, 02666, Ids{kMapped, kMapped + 5}},
           // The mode is set while the writer owns the result, then the owner given, as open() writes the
           // file. Giving it cleared set-user-ID, which the writer can then no longer set again.
           {"root without CAP_FOWNER, another user's file", root_without_fowner, 1000, 1000, 0644, FileFormat::Csv,
            false, 0644},
           {"root without CAP_FOWNER, another user's set-ID file", root_without_fowner, 1000, 1000, 06755,
            FileFormat::Csv, true, 0755, Ids{1000, 1000}, false},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string target = dir.file("out"), by_open = dir.file("by-open");
    for (const std::string& file : {target, by_open}) {
      write_file(file, "old");
      ASSERT_EQ(chown(file.c_str(), c.owner, c.group), 0);
      ASSERT_EQ(chmod(file.c_str(), c.mode), 0);  // after the chown, which clears them
    }
    int code = in_child([&] {
      if (!c.writer()) return 2;
      Written out = write(c.format, target, sample.schema, c.empty ? Batches{} : sample.batches);
      if (!out.ok) {
        std::cout << out.error << std::endl;
        return 3;
      }
      if (out.bytes.empty() != c.empty) return 4;
      UniqueFd truncated(open(by_open.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      return truncated.get() >= 0 ? 0 : 5;
    });
    if (code == 2) {
      std::cout << "[ skipped  ] " << c.name << ", which cannot be had here\n";
      continue;
    }
    ASSERT_EQ(code, 0) << "3: the write failed; 4: another result; 5: open() failed";
    struct stat result {}, opened {};
    ASSERT_EQ(stat(target.c_str(), &result), 0);
    ASSERT_EQ(stat(by_open.c_str(), &opened), 0);
    const Ids owned = c.owned_by.value_or(Ids{opened.st_uid, opened.st_gid});
    EXPECT_EQ(result.st_uid, owned.uid);
    EXPECT_EQ(result.st_gid, owned.gid);
    if (c.like_open) {
      EXPECT_EQ(mode_of(target), mode_of(by_open)) << std::oct << mode_of(target) << " where open() leaves "
                                                   << mode_of(by_open);
    }
    EXPECT_EQ(mode_of(target), c.after) << std::oct << mode_of(target);
  }
}

// A file that fails only in its last write (the file-size limit one byte below its size: for Parquet
// the footer and the last chunk, handed to the file when it is closed) is a failed write: nothing is
// left and the failure names the cause.
TEST_F(ResultFiles, AFailureOfTheLastWriteFailsTheResult) {
  arrow::Int64Builder builder;
  for (int64_t i = 0; i < 200000; ++i) ASSERT_TRUE(builder.Append(i * 7919 + 1000000007).ok());
  auto schema = arrow::schema({arrow::field("n", arrow::int64())});
  auto whole = arrow::RecordBatch::Make(schema, 200000, {builder.Finish().ValueOrDie()});
  Batches batches = {whole->Slice(0, 120000), whole->Slice(120000, 80000)};
  for (FileFormat format : kFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    TempDir dir;
    Written reference = write(format, dir.file("reference"), schema, batches);
    ASSERT_TRUE(reference.ok) << reference.error;
    ASSERT_GT(reference.bytes.size(), size_t{1} << 20);  // Parquet: one whole chunk goes before the end
    std::filesystem::remove(dir.file("reference"));
    int code = in_child([&] {
      rlim_t size = reference.bytes.size() - 1;
      struct rlimit limit {size, size};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
      Written out = write(format, dir.file("out"), schema, batches);
      if (out.ok) return 4;
      if (out.error.find("File too large") == std::string::npos) return 5;
      return entries(dir).empty() ? 0 : 6;
    });
    EXPECT_EQ(code, 0) << "4: the write was reported as done; 5: another failure; 6: a file was left";
  }
}

// ----- a slice formats the items of its own rows --------------------------------------------------

// A nested column of three rows whose items are a page of values each: timestamps of a zone with
// daylight saving time, or int32 indices into a dictionary of them.
struct PagedNesting {
  const char* name;
  // The column over `items`, `per_row` of them a row, the middle row's in the middle page.
  std::function<std::shared_ptr<arrow::Array>(const std::shared_ptr<arrow::Array>& items, int64_t per_row)> nest;
  bool dictionary_items = false;
  int64_t first_row = 1, rows = 1;  // the rows written: those whose items lie in the middle page
};

void PrintTo(const PagedNesting& c, std::ostream* os) { *os << c.name; }

const std::shared_ptr<arrow::DataType> kZoned = arrow::timestamp(arrow::TimeUnit::MICRO, "Europe/Oslo");

std::shared_ptr<arrow::Buffer> buffer_of(const std::string& json, const std::shared_ptr<arrow::DataType>& type) {
  return array(type, json)->data()->buffers[1];
}

// A list-like array of `type` with `offsets` (JSON, of the type's offset width) over `items`; rows
// marked false in `valid` are null, whatever their offsets.
std::shared_ptr<arrow::Array> list_over(const std::shared_ptr<arrow::DataType>& type, const std::string& offsets,
                                        const std::shared_ptr<arrow::Array>& items, std::vector<bool> valid = {}) {
  auto width = type->id() == arrow::Type::LARGE_LIST ? arrow::int64() : arrow::int32();
  auto data = arrow::ArrayData::Make(type, 3, {nullptr, buffer_of(offsets, width)}, {items->data()}, 0);
  if (!valid.empty()) {
    std::string bits = "[";
    for (bool v : valid) bits += std::string(bits.size() > 1 ? "," : "") + (v ? "true" : "false");
    auto mask = array(arrow::boolean(), bits + "]")->data();
    data->buffers[0] = mask->buffers[1];
    data->null_count = std::count(valid.begin(), valid.end(), false);
  }
  return arrow::MakeArray(data);
}

// "[0, n, 2n, 3n]": the offsets of three rows of `n` items.
std::string even_offsets(int64_t n) {
  return "[0, " + std::to_string(n) + ", " + std::to_string(2 * n) + ", " + std::to_string(3 * n) + "]";
}

class ASliceReadsOnlyItsItems : public ::testing::TestWithParam<PagedNesting> {};

// The items of the rows outside the slice lie in pages that cannot be read: formatting the slice
// reads the items its rows hold and no other item of the column's child (a zone lookup or a copy
// of the whole child in every slice would make a batch cost the square of its items). Its text is
// the one its rows have when the whole column is written.
TEST_P(ASliceReadsOnlyItsItems, ThePagesAroundThemAreNeverRead) {
  const PagedNesting& c = GetParam();
  const int64_t page = sysconf(_SC_PAGESIZE);
  const int width = c.dictionary_items ? 4 : 8;
  const int64_t per_row = page / width;
  auto dictionary = array(kZoned, "[0, 1711846800000000, 1711850400000000, -1, 253402300799999999]");
  // The column over three pages at `base` (mapped memory or an ordinary buffer).
  auto column_over = [&](uint8_t* base) {
    for (int64_t i = 0; i < 3 * per_row; ++i) {
      if (c.dictionary_items) {
        int32_t index = static_cast<int32_t>(i % dictionary->length());
        std::memcpy(base + i * 4, &index, 4);
      } else {  // every ten minutes from 2024-03-31 00:00 UTC, across the change to summer time
        int64_t micros = (int64_t{1711843200} + i * 600) * 1'000'000;
        std::memcpy(base + i * 8, &micros, 8);
      }
    }
    auto pages = std::make_shared<arrow::Buffer>(base, 3 * page);
    std::shared_ptr<arrow::ArrayData> items;
    if (c.dictionary_items) {
      items = arrow::ArrayData::Make(arrow::dictionary(arrow::int32(), kZoned), 3 * per_row, {nullptr, pages}, 0);
      items->dictionary = dictionary->data();
    } else {
      items = arrow::ArrayData::Make(kZoned, 3 * per_row, {nullptr, pages}, 0);
    }
    auto column = c.nest(arrow::MakeArray(items), per_row);
    return arrow::RecordBatch::Make(arrow::schema({arrow::field("c", column->type())}), 3, {column});
  };

  TempDir dir;
  auto plain = arrow::AllocateBuffer(3 * page).ValueOrDie();
  auto whole = column_over(plain->mutable_data());
  Written reference = write(FileFormat::JsonLines, dir.file("whole.jsonl"), whole->schema(), {whole});
  ASSERT_TRUE(reference.ok) << reference.error;
  std::vector<std::string> lines;
  for (size_t at = 0; at < reference.bytes.size();) {
    size_t end = reference.bytes.find('\n', at) + 1;
    lines.push_back(reference.bytes.substr(at, end - at));
    at = end;
  }
  ASSERT_EQ(lines.size(), 3u);
  std::string expected;
  for (int64_t row = c.first_row; row < c.first_row + c.rows; ++row) expected += lines[static_cast<size_t>(row)];
  ASSERT_NE(expected.find("\"c\":"), std::string::npos) << expected;

  int code = in_child([&] {
    void* mapped = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return 10;
    auto* base = static_cast<uint8_t*>(mapped);
    auto batch = column_over(base)->Slice(c.first_row, c.rows);
    if (mprotect(base, page, PROT_NONE) != 0 || mprotect(base + 2 * page, page, PROT_NONE) != 0) return 11;
    Written out = write(FileFormat::JsonLines, dir.file("slice.jsonl"), batch->schema(), {batch});
    if (!out.ok) return 1;
    return out.bytes == expected ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "-11: an item outside the slice's rows was read; 1: the write failed; 2: another text";
}

INSTANTIATE_TEST_SUITE_P(
    ResultFiles, ASliceReadsOnlyItsItems,
    ::testing::Values(
        PagedNesting{"list",
                     [](auto items, int64_t n) { return list_over(arrow::list(items->type()), even_offsets(n), items); }},
        PagedNesting{"large_list",
                     [](auto items, int64_t n) {
                       return list_over(arrow::large_list(items->type()), even_offsets(n), items);
                     }},
        PagedNesting{"fixed_size_list",
                     [](auto items, int64_t n) {
                       return arrow::FixedSizeListArray::FromArrays(items, static_cast<int32_t>(n)).ValueOrDie();
                     }},
        PagedNesting{"map",
                     [](auto items, int64_t n) {
                       arrow::Int64Builder keys;
                       for (int64_t i = 0; i < 3 * n; ++i) (void)keys.Append(i);
                       return arrow::MapArray::FromArrays(array(arrow::int32(), even_offsets(n)),
                                                          keys.Finish().ValueOrDie(), items)
                           .ValueOrDie();
                     }},
        PagedNesting{"struct in a list",
                     [](auto items, int64_t n) {
                       auto structs = arrow::StructArray::Make({items}, {arrow::field("t", items->type())}).ValueOrDie();
                       return list_over(arrow::list(structs->type()), even_offsets(n), structs);
                     }},
        PagedNesting{"list in a struct",
                     [](auto items, int64_t n) {
                       auto lists = list_over(arrow::list(items->type()), even_offsets(n), items);
                       return std::static_pointer_cast<arrow::Array>(
                           arrow::StructArray::Make({lists}, {arrow::field("l", lists->type())}).ValueOrDie());
                     }},
        PagedNesting{"list in a list",
                     [](auto items, int64_t n) {
                       auto inner = list_over(arrow::list(items->type()), even_offsets(n), items);
                       return list_over(arrow::list(inner->type()), "[0, 1, 2, 3]", inner);
                     }},
        PagedNesting{"extension items",
                     [](auto items, int64_t n) {
                       auto wrapped = arrow::ExtensionType::WrapArray(
                           arrow::extension::opaque(items->type(), "stamp", "vendor"), items);
                       return list_over(arrow::list(wrapped->type()), even_offsets(n), wrapped);
                     }},
        PagedNesting{"dictionary items",
                     [](auto items, int64_t n) { return list_over(arrow::list(items->type()), even_offsets(n), items); },
                     true},
        // Null rows hold items too, never written: the slice reads those of its valid rows only.
        PagedNesting{"null rows around",
                     [](auto items, int64_t n) {
                       return list_over(arrow::list(items->type()), even_offsets(n), items, {false, true, false});
                     },
                     false, 0, 3},
        PagedNesting{"null rows of a fixed size",
                     [](auto items, int64_t n) {
                       auto mask = array(arrow::boolean(), "[true, true, false]")->data()->buffers[1];
                       return std::static_pointer_cast<arrow::Array>(std::make_shared<arrow::FixedSizeListArray>(
                           arrow::fixed_size_list(items->type(), static_cast<int32_t>(n)), 3, items, mask, 1));
                     },
                     false, 1, 2},
        // A null row whose offsets point anywhere (here backwards, past the end of the items).
        PagedNesting{"null rows with any offsets",
                     [](auto items, int64_t n) {
                       std::string offsets = "[0, " + std::to_string(3 * n) + ", " + std::to_string(n) + ", " +
                                             std::to_string(2 * n) + "]";
                       return list_over(arrow::list(items->type()), offsets, items, {true, false, true});
                     },
                     false, 1, 2}));

// A column of the null type holds no buffers, so a batch may declare any number of rows of it.
std::shared_ptr<arrow::RecordBatch> long_null_batch(int64_t rows) {
  auto schema = arrow::schema({arrow::field("n", arrow::null())});
  return arrow::RecordBatch::Make(schema, rows, {std::make_shared<arrow::NullArray>(rows)});
}

// A batch without columns that declares `rows` rows.
std::shared_ptr<arrow::RecordBatch> no_columns_batch(int64_t rows) {
  return arrow::RecordBatch::Make(arrow::schema(arrow::FieldVector{}), rows, arrow::ArrayVector{});
}

constexpr int64_t kEndless = int64_t{1} << 62;

// The values of a null-typed column are nulls: empty CSV fields, no JSON key.
TEST_F(ResultFiles, ANullTypedColumnIsNulls) {
  TempDir dir;
  auto batch = long_null_batch(2);
  EXPECT_EQ(write(FileFormat::Csv, dir.file("n.csv"), batch->schema(), {batch}).bytes, "n\n\"\"\n\"\"\n");
  EXPECT_EQ(write(FileFormat::JsonArray, dir.file("n.json"), batch->schema(), {batch}).bytes, "[{},{}]");
  EXPECT_EQ(write(FileFormat::JsonLines, dir.file("n.jsonl"), batch->schema(), {batch}).bytes, "{}\n{}\n");
}

// A batch of 2^62 rows of a null column is written until the deadline of that batch, which ends it
// in every format with the timeout's text and leaves nothing; the earlier target stays.
TEST_F(ResultFiles, ALongBatchEndsAtItsDeadline) {
  for (FileFormat format : kFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    TempDir dir;
    write_file(dir.file("out"), "old");
    int code = in_child([&] {
      auto batch = long_null_batch(kEndless);
      WriteLimits limits;
      limits.batch_timeout_seconds = 1;
      auto written = write_result_file(format, dir.file("out"), batch->schema(), source_of({batch}), limits);
      if (written) return 4;
      if (written.error().text != "query execution timed out" || written.error().interrupted) return 5;
      return entries(dir) == std::vector<std::string>{"out"} && read_file(dir.file("out")) == "old" ? 0 : 6;
    });
    EXPECT_EQ(code, 0) << "-14: the write did not end; 4: it was reported as done; 5: another failure; 6: a file was left";
  }
}

// The deadline is that of each batch, from when it was taken: batches that keep coming are never cut
// (here each waits longer than the timeout before it arrives, and none is slow to write).
TEST_F(ResultFiles, TheDeadlineCountsFromEachBatch) {
  TempDir dir;
  Sample sample;
  int taken = 0;
  BatchSource slow = [&]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
    if (taken == 2) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return sample.batches[static_cast<size_t>(taken++)];
  };
  WriteLimits limits;
  limits.batch_timeout_seconds = 0.5;
  for (FileFormat format : kFormats) {
    taken = 0;
    auto written = write_result_file(format, dir.file("out"), sample.schema, slow, limits);
    EXPECT_TRUE(written) << written.error().text;
  }
}

// The interrupt check runs inside a long batch, on the calling thread only; once it asks to stop,
// the write ends as interrupted and leaves nothing.
TEST_F(ResultFiles, AnInterruptStopsALongBatch) {
  for (FileFormat format : kFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    TempDir dir;
    int code = in_child([&] {
      static pthread_t caller;
      static std::atomic<int> calls{0}, elsewhere{0};
      caller = pthread_self();
      auto batch = long_null_batch(kEndless);
      WriteLimits limits;
      limits.batch_timeout_seconds = 600;
      limits.interrupted = [] {
        if (!pthread_equal(pthread_self(), caller)) ++elsewhere;
        return ++calls > 20 ? 1 : 0;
      };
      auto written = write_result_file(format, dir.file("out"), batch->schema(), source_of({batch}), limits);
      if (written) return 4;
      if (!written.error().interrupted) return 5;
      if (elsewhere != 0) return 7;
      return entries(dir).empty() ? 0 : 6;
    });
    EXPECT_EQ(code, 0) << "-14: the write did not end; 4: done; 5: not as interrupted; 6: a file was left; "
                          "7: the check ran on another thread";
  }
}

// A batch without columns holds no values: it writes nothing however many rows it declares, as
// pyarrow's writers write nothing for it (Parquet: no rows). A result of only such batches is an
// empty result; beside other batches it changes nothing.
TEST_F(ResultFiles, ABatchWithoutColumnsWritesNothing) {
  TempDir dir;
  Sample sample;
  auto none = no_columns_batch(kEndless);
  int code = in_child([&] {
    if (write(FileFormat::Csv, dir.file("a.csv"), none->schema(), {none, none}).bytes != "") return 1;
    if (write(FileFormat::JsonArray, dir.file("a.json"), none->schema(), {none}).bytes != "[]") return 2;
    if (write(FileFormat::JsonLines, dir.file("a.jsonl"), none->schema(), {none}).bytes != "") return 3;
    Written parquet = write(FileFormat::Parquet, dir.file("a.parquet"), none->schema(), {none});
    if (!parquet.ok) return 4;
    auto reader = parquet::arrow::OpenFile(*arrow::io::ReadableFile::Open(dir.file("a.parquet")),
                                           arrow::default_memory_pool());
    if (!reader.ok() || (*reader)->parquet_reader()->metadata()->num_rows() != 0) return 5;
    // Among other batches, for the text formats: the same file as without it.
    Batches mixed = {none, sample.batches[0], none, sample.batches[1]};
    for (FileFormat format : {FileFormat::Csv, FileFormat::JsonArray, FileFormat::JsonLines}) {
      if (write(format, dir.file("m"), sample.schema, mixed).bytes !=
          write(format, dir.file("s"), sample.schema, sample.batches).bytes) {
        return 6;
      }
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << "-14: a write did not end; else the case that failed";
}

// Arrow's writer gets a long batch in slices of rows, and the file is the one the whole batches give:
// the same row groups, the same pages, byte for byte (a row group's end falls inside a batch here).
TEST_F(ResultFiles, ParquetInSlicesIsTheFileOfTheWholeBatches) {
  TempDir dir;
  auto schema = arrow::schema({arrow::field("i", arrow::int32()), arrow::field("s", arrow::utf8()),
                               arrow::field("l", arrow::list(arrow::int16()))});
  auto make = [&](int64_t rows, int64_t first) {
    arrow::Int32Builder numbers;
    arrow::StringBuilder texts;
    arrow::ListBuilder lists(arrow::default_memory_pool(), std::make_shared<arrow::Int16Builder>());
    auto& items = static_cast<arrow::Int16Builder&>(*lists.value_builder());
    for (int64_t i = first; i < first + rows; ++i) {
      (void)(i % 7 == 0 ? numbers.AppendNull() : numbers.Append(static_cast<int32_t>(i * 31)));
      (void)texts.Append(i % 5 == 0 ? "" : "t" + std::to_string(i % 1000));
      (void)lists.Append();
      for (int64_t k = 0; k < i % 3; ++k) (void)items.Append(static_cast<int16_t>(i + k));
    }
    return arrow::RecordBatch::Make(schema, rows, {numbers.Finish().ValueOrDie(), texts.Finish().ValueOrDie(),
                                                   lists.Finish().ValueOrDie()});
  };
  Batches batches = {make(700001, 0), make(1100000, 700001), make(5000, 1800001)};
  std::string path = dir.file("ours.parquet");
  Written ours = write(FileFormat::Parquet, path, schema, batches);
  ASSERT_TRUE(ours.ok) << ours.error;

  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto properties = parquet::ArrowWriterProperties::Builder().store_schema()->set_use_threads(true)->build();
  auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink,
                                                 parquet::default_writer_properties(), properties)
                    .ValueOrDie();
  ASSERT_TRUE(writer->NewBufferedRowGroup().ok());
  for (const auto& batch : batches) ASSERT_TRUE(writer->WriteRecordBatch(*batch).ok());
  ASSERT_TRUE(writer->Close().ok());
  std::string whole = sink->Finish().ValueOrDie()->ToString();
  auto metadata = parquet::arrow::OpenFile(*arrow::io::ReadableFile::Open(path), arrow::default_memory_pool())
                      .ValueOrDie()
                      ->parquet_reader()
                      ->metadata();
  EXPECT_EQ(metadata->num_row_groups(), 2);
  EXPECT_EQ(metadata->num_rows(), 1805001);
  EXPECT_TRUE(ours.bytes == whole) << ours.bytes.size() << " bytes against " << whole.size();
}

// With a file system that keeps a file nameless, a writer that dies on the way leaves nothing in
// the target's folder, neither while it writes nor after it was killed.
TEST_F(ResultFiles, AWriterKilledOnTheWayLeavesNothing) {
  TempDir dir;
  int probe = open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0) GTEST_SKIP() << "the temporary folder's file system has no O_TMPFILE";
  close(probe);
  Sample sample;
  for (FileFormat format : kFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      int taken = 0;
      (void)write_result_file(format, dir.file("out"), sample.schema,
                              [&]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
                                if (taken == 1) {  // the first batch is in the file: tell, then stall
                                  (void)!::write(ready[1], "w", 1);
                                  pause();
                                }
                                return sample.batches[static_cast<size_t>(taken++)];
                              });
      _exit(1);
    }
    close(ready[1]);
    char signal_byte = 0;
    ASSERT_EQ(read(ready[0], &signal_byte, 1), 1);
    close(ready[0]);
    EXPECT_TRUE(entries(dir).empty());
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(entries(dir).empty());
  }
}

// A new target is linked in under its own name at once: no other name ever appears in its folder,
// so a kill at any moment leaves the whole file or nothing. A file that appears at the target while
// the result is written is replaced as a file that was there before, and nothing is left beside it;
// one that another user puts there in a shared sticky folder is not replaced, by root either, as if
// it had been there at the start.
TEST_F(ResultFiles, ANewTargetIsTheOnlyNameThatAppears) {
  Sample sample;
  enum class Appears { Nothing, AFile, AnothersFileInASharedStickyFolder };
  for (FileFormat format : kFormats) {
    for (Appears appears : {Appears::Nothing, Appears::AFile, Appears::AnothersFileInASharedStickyFolder}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(format) << ", appearing meanwhile: "
                                        << static_cast<int>(appears));
      TempDir top;
      int probe = open(top.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
      if (probe < 0) GTEST_SKIP() << "the temporary folder's file system has no O_TMPFILE";
      close(probe);
      std::filesystem::path folder = top.path();
      const bool shared = appears == Appears::AnothersFileInASharedStickyFolder;
      if (shared) {
        if (geteuid() != 0) continue;  // another user's file is made by root
        folder /= "shared";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
      }
      const std::string target = (folder / "out").string();
      int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
      BatchSource batches = source_of(sample.batches);
      auto written = write_result_file(format, target, sample.schema,
                                       [&]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
                                         auto batch = batches();
                                         if (appears != Appears::Nothing && batch.ok() && *batch == nullptr) {
                                           write_file(target, "meanwhile");
                                           if (shared) EXPECT_EQ(chown(target.c_str(), 65533, 65533), 0);
                                         }
                                         return batch;
                                       });
      std::vector<std::string> names;  // made or moved in, in order
      alignas(inotify_event) char events[4096];
      for (ssize_t size; (size = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < size;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          names.emplace_back(event->name);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      close(watch);
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"out"});
      if (shared) {
        EXPECT_FALSE(written);
        if (!written) EXPECT_EQ(written.error().text, "Io error: Permission denied");
        EXPECT_EQ(read_file(target), "meanwhile");
        continue;
      }
      ASSERT_TRUE(written) << written.error().text;
      EXPECT_NE(read_file(target), "meanwhile");
      if (appears == Appears::Nothing) EXPECT_EQ(names, std::vector<std::string>{"out"});
    }
  }
}

}  // namespace
}  // namespace morvane::flight
