// The header-value rules shared by the REST requests and the job-service channel.
#include "util/http_header.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

TEST(HttpHeader, ValueRules) {
  struct Case {
    std::string value;
    bool header;
    bool printable;
  };
  for (const Case& c : {
           Case{"", true, true},
           Case{"morvane-pysdk/0.1.3 (HEAD:abc, release, linux/x86_64)", true, true},
           Case{"a\tb", true, false},
           Case{"caf\xc3\xa9", true, false},  // obs-text bytes are allowed in HTTP, never in gRPC metadata
           Case{"a\nb", false, false},
           Case{"a\rb", false, false},
           Case{std::string("a\0b", 3), false, false},
           Case{"a\x7f", false, false},
       }) {
    EXPECT_EQ(is_valid_header_value(c.value), c.header) << testing::PrintToString(c.value);
    EXPECT_EQ(is_printable_ascii(c.value), c.printable) << testing::PrintToString(c.value);
  }
}

}  // namespace
}  // namespace morvane
