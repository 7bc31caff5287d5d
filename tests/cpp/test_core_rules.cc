// Rules of the core that the binding only presents: a commit message's subject and body, the
// civil date of a day number, and the standard-error writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "api/catalog_records.h"
#include "common/datetime_text.h"
#include "util/stderr_text.h"

namespace morvane {
namespace {

// One table row: a null message means the commit has no message, and a null subject or body means
// the accessor is expected to return nothing.
struct MessageCase {
  const char* name;
  std::optional<std::string> message;
  std::optional<std::string_view> subject;
  std::optional<std::string_view> body;
};

TEST(CommitText, SubjectAndBodyOfTheTrimmedMessage) {
  // The rows expect Unicode spaces (ideographic, no-break, line and paragraph separators) to be
  // trimmed like ASCII ones, CRLF to split lines, leading blank lines to be skipped, and invalid
  // UTF-8 bytes to pass through unchanged.
  const MessageCase cases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"spaces", " \t\n ", std::nullopt, std::nullopt},
      {"one_line", "  fix it  ", "fix it", std::nullopt},
      {"crlf", "subject\r\n\r\nbody line\r\n", "subject", "body line"},
      {"unicode_space", "\u3000title\u00a0\n\u2028 the body \u2029", "title", "the body"},
      {"blank_first_line", "\n\nafter", "after", std::nullopt},
      {"empty_subject_line", "\xc2\xa0\n", std::nullopt, std::nullopt},
      {"body_only_spaces", "s\n \u2003 ", "s", std::nullopt},
      {"invalid_utf8_kept", "\xff subject\n\xfe", "\xff subject", "\xfe"},
  };
  for (const MessageCase& c : cases) {
    api::Commit commit;
    commit.message = c.message;
    // Streaming the case name labels which row failed.
    EXPECT_EQ(api::commit_subject(commit), c.subject) << c.name;
    EXPECT_EQ(api::commit_body(commit), c.body) << c.name;
  }
}

TEST(CivilDate, InverseOfDaysFromCivil) {
  struct Case {
    int64_t year;
    unsigned month, day;
  } cases[] = {{1970, 1, 1}, {1969, 12, 31}, {2000, 2, 29}, {1900, 3, 1}, {1, 1, 1}, {9999, 12, 31},
               {-262144, 1, 1}, {262143, 12, 31}, {2024, 2, 29}, {-1, 3, 1}};
  for (const Case& c : cases) {
    // The rows include negative years, leap days and the ±262144-year extremes.
    int64_t days = common::days_from_civil(c.year, c.month, c.day);
    common::CivilDate date = common::civil_from_days(days);
    EXPECT_EQ(date.year, c.year) << days;
    EXPECT_EQ(date.month, c.month) << days;
    EXPECT_EQ(date.day, c.day) << days;
  }
  // Every day of four centuries around the epoch round-trips.
  for (int64_t days = -73049; days <= 73049; ++days) {
    // The range of plus or minus 73049 days covers about 200 years on each side of day zero.
    common::CivilDate date = common::civil_from_days(days);
    // ASSERT stops at the first mismatch instead of reporting thousands of failures.
    ASSERT_EQ(common::days_from_civil(date.year, date.month, date.day), days);
  }
}

// Standard error redirected into a pipe for one call.
std::string captured_stderr(std::string_view text) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // Closing this copy leaves the pipe's write end open only through stderr, so restoring stderr
  // below lets the read loop reach end-of-file.
  close(fds[1]);
  write_stderr(text);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  // Reading starts only after the write returns, so the text must fit in the pipe's buffer.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(StderrText, WritesEveryByte) {
  EXPECT_EQ(captured_stderr("Warning: job context error for j: gone\n"), "Warning: job context error for j: gone\n");
  // The explicit length keeps the embedded NUL, checking that the writer does not stop at it.
  std::string with_nul("a\0b", 3);
  EXPECT_EQ(captured_stderr(with_nul), with_nul);
  EXPECT_EQ(captured_stderr(""), "");
}

}  // namespace
}  // namespace morvane
