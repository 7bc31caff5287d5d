// Text form of a job-service call's status: code descriptions, the quoted message, the metadata map.
#include <gtest/gtest.h>

#include <string>

#include "jobs/call_status.h"

namespace morvane::jobs {
namespace {

// Pairs a raw code number with the description status_text must quote for it; the number is
// int64_t so values far outside the standard range, such as -1 and INT64_MAX, can be fed to
// status_code_from_number.
struct DescriptionCase {
  int64_t number;
  const char* description;
};

class Descriptions : public ::testing::TestWithParam<DescriptionCase> {};

// The status has an empty message and no metadata, so the expected text is only the quoted
// description with no self or metadata section; for example number 5 must give "status: 'Some
// requested entity was not found'".
TEST_P(Descriptions, ShowsTheCodesDescription) {
  Status s{status_code_from_number(GetParam().number), "", {}};
  EXPECT_EQ(status_text(s), std::string("status: '") + GetParam().description + "'");
}

// Covers every number from 0 through 16 once, then three out-of-range numbers (17, -1 and
// INT64_MAX) that must each render with the Unknown description.
INSTANTIATE_TEST_SUITE_P(
    AllCodes, Descriptions,
    ::testing::Values(
        DescriptionCase{0, "The operation completed successfully"}, DescriptionCase{1, "The operation was cancelled"},
        DescriptionCase{2, "Unknown error"}, DescriptionCase{3, "Client specified an invalid argument"},
        DescriptionCase{4, "Deadline expired before operation could complete"},
        DescriptionCase{5, "Some requested entity was not found"},
        DescriptionCase{6, "Some entity that we attempted to create already exists"},
        DescriptionCase{7, "The caller does not have permission to execute the specified operation"},
        DescriptionCase{8, "Some resource has been exhausted"},
        DescriptionCase{9, "The system is not in a state required for the operation's execution"},
        DescriptionCase{10, "The operation was aborted"},
        DescriptionCase{11, "Operation was attempted past the valid range"},
        DescriptionCase{12, "Operation is not implemented or not supported"}, DescriptionCase{13, "Internal error"},
        DescriptionCase{14, "The service is currently unavailable"},
        DescriptionCase{15, "Unrecoverable data loss or corruption"},
        DescriptionCase{16, "The request does not have valid authentication credentials"},
        // Numbers outside the standard read as Unknown.
        DescriptionCase{17, "Unknown error"}, DescriptionCase{-1, "Unknown error"},
        DescriptionCase{INT64_MAX, "Unknown error"}));

// Casts 99 straight into StatusCode, skipping status_code_from_number, so status_text itself must
// fall back to the Unknown description; the non-empty message "m" then follows as a double-quoted
// self section.
TEST(StatusText, ForgedCodeStillRenders) {
  Status s{static_cast<StatusCode>(99), "m", {}};
  EXPECT_EQ(status_text(s), "status: 'Unknown error', self: \"m\"");
}

// The name becomes the test's name through the lambda at the end of the instantiation, so each
// must be unique and a valid test identifier.
struct TextCase {
  const char* name;
  Status status;
  const char* text;
};

class Texts : public ::testing::TestWithParam<TextCase> {};

// Compares the whole string, so section order (status, self, metadata) and every ", " separator
// are checked as well as the content.
TEST_P(Texts, RendersExactly) { EXPECT_EQ(status_text(GetParam().status), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Forms, Texts,
    ::testing::Values(
        TextCase{"NotFoundBare", {StatusCode::NotFound, "", {}}, "status: 'Some requested entity was not found'"},
        TextCase{"UnknownBare", {StatusCode::Unknown, "", {}}, "status: 'Unknown error'"},
        TextCase{"Message",
                 {StatusCode::NotFound, "job not found", {}},
                 "status: 'Some requested entity was not found', self: \"job not found\""},
        TextCase{"QuoteInMessage",
                 {StatusCode::NotFound, "no job \"x\"", {}},
                 "status: 'Some requested entity was not found', self: \"no job \\\"x\\\"\""},
        TextCase{"EscapesInMessage",
                 {StatusCode::Internal, "a\\b\n\t\r\x01\x7f'", {}},
                 "status: 'Internal error', self: \"a\\\\b\\n\\t\\r\\u{1}\\u{7f}'\""},
        TextCase{"Utf8Kept",
                 {StatusCode::Aborted, "d\xc3\xa9j\xc3\xa0", {}},
                 "status: 'The operation was aborted', self: \"d\xc3\xa9j\xc3\xa0\""},
        TextCase{"MetadataOnly",
                 {StatusCode::Unavailable, "", {{"content-type", "application/grpc"}, {"x-id", "7"}}},
                 "status: 'The service is currently unavailable', metadata: "
                 "{\"content-type\": \"application/grpc\", \"x-id\": \"7\"}"},
        TextCase{"MessageAndMetadata",
                 {StatusCode::PermissionDenied, "denied", {{"x-detail", "a\"b\n"}}},
                 "status: 'The caller does not have permission to execute the specified operation', "
                 "self: \"denied\", metadata: {\"x-detail\": \"a\\\"b\\n\"}"},
        TextCase{"RepeatedNamesKept",
                 {StatusCode::Cancelled, "Timeout expired", {{"k", "1"}, {"k", "2"}}},
                 "status: 'The operation was cancelled', self: \"Timeout expired\", metadata: "
                 "{\"k\": \"1\", \"k\": \"2\"}"},
        TextCase{"EmptyValue",
                 {StatusCode::DataLoss, "", {{"k", ""}}},
                 "status: 'Unrecoverable data loss or corruption', metadata: {\"k\": \"\"}"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::jobs
