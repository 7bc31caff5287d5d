// The page-token loop and limit budget of the pager, driven by a scripted page source.
#include "util/pager.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

struct Failure {
  std::string text;
};

// One recorded fetch call: the first request of a listing carries no token, and count stays empty
// when the pager was started without a limit.
struct Request {
  std::optional<std::string> token;
  std::optional<uint64_t> count;
};

// Answers each fetch with the next scripted page (or failure) and records what was asked.
struct Script {
  // Answers are consumed front to back, one per fetch; a fetch past the last one gets the failure
  // "unscripted", so an unexpected extra request shows up as a failure step.
  std::deque<Expected<Page<int>, Failure>> answers;
  std::vector<Request> asked;

  // The lambda captures `this`, so the Script must outlive any pager built from it. Each call is
  // appended to `asked` before it is answered, so failed calls are counted too.
  Pager<int, Failure>::Fetch fetch() {
    return [this](std::optional<std::string> token, std::optional<uint64_t> count) -> Expected<Page<int>, Failure> {
      asked.push_back({token, count});
      if (answers.empty()) return Failure{"unscripted"};
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
  }
  // A page with no token is the last one the pager should ask for; any token, even an empty one,
  // asks for another.
  void page(std::vector<int> items, std::optional<std::string> token) {
    answers.push_back(Page<int>{std::move(items), std::move(token)});
  }
  void fail(std::string text) { answers.push_back(Failure{std::move(text)}); }
};

using Kind = PagerStep<int, Failure>::Kind;

// Steps until the end (at most `cap` steps); items as numbers, other outcomes as -1 (failure)
// and -2 (repeated token).
std::vector<int> drain(Pager<int, Failure>& pager, int cap = 50) {
  std::vector<int> out;
  // The cap bounds the loop, so a pager that never reaches kEnd fails the test through ADD_FAILURE
  // instead of hanging it.
  for (int i = 0; i < cap; ++i) {
    auto step = pager.next();
    if (step.kind == Kind::kEnd) return out;
    // Any step that is neither an item nor a failure is recorded as -2; the only such step these
    // tests produce is the repeated-token stop.
    out.push_back(step.kind == Kind::kItem ? *step.item : step.kind == Kind::kFailed ? -1 : -2);
  }
  ADD_FAILURE() << "pager did not end";
  return out;
}

TEST(Pager, FirstPageFailureMakesNoPager) {
  Script s;
  s.fail("first");
  // start fetches the first page itself, so a failure there comes back as the error of start
  // rather than as a step.
  auto pager = Pager<int, Failure>::start(std::nullopt, s.fetch());
  ASSERT_FALSE(pager);
  EXPECT_EQ(pager.error().text, "first");
}

TEST(Pager, LimitShrinksTheCountAskedForAndStopsRequests) {
  Script s;
  s.page({1, 2, 3, 4}, "t1");
  s.page({5, 6, 7, 8}, "t2");
  // The limit 7 over pages of four items: the first request asks for 7; after 4 items 3 remain, so
  // the second asks for 3. The second page's fifth item is cut off, and its token "t2" is never
  // requested.
  auto pager = Pager<int, Failure>::start(7, s.fetch());
  ASSERT_TRUE(pager);
  EXPECT_EQ(drain(*pager), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(s.asked.size(), 2u);
  EXPECT_EQ(s.asked[0].token, std::nullopt);
  EXPECT_EQ(s.asked[0].count, 7u);
  EXPECT_EQ(s.asked[1].token, "t1");
  EXPECT_EQ(s.asked[1].count, 3u);
  EXPECT_EQ(pager->next().kind, Kind::kEnd);
}

TEST(Pager, LimitReachedAtAPageEndMakesNoFurtherRequest) {
  Script s;
  s.page({1, 2}, "t1");
  // The first page uses the whole limit of 2, so its token "t1" is not followed.
  auto pager = Pager<int, Failure>::start(2, s.fetch());
  EXPECT_EQ(drain(*pager), (std::vector<int>{1, 2}));
  EXPECT_EQ(s.asked.size(), 1u);
}

TEST(Pager, LimitZeroStillFetchesTheFirstPage) {
  Script s;
  s.page({1}, "t1");
  // Even with limit 0 the first page is fetched (asking for 0), but none of its items is handed
  // out.
  auto pager = Pager<int, Failure>::start(0, s.fetch());
  EXPECT_TRUE(drain(*pager).empty());
  ASSERT_EQ(s.asked.size(), 1u);
  EXPECT_EQ(s.asked[0].count, 0u);
}

TEST(Pager, WithoutLimitNoCountIsAskedAndAnUntokenedPageEnds) {
  Script s;
  s.page({1}, "");  // the empty text is a token like any other
  s.page({2}, std::nullopt);
  auto pager = Pager<int, Failure>::start(std::nullopt, s.fetch());
  EXPECT_EQ(drain(*pager), (std::vector<int>{1, 2}));
  ASSERT_EQ(s.asked.size(), 2u);
  EXPECT_EQ(s.asked[1].token, "");
  EXPECT_EQ(s.asked[1].count, std::nullopt);
}

// Without an interrupt, a failure after the first page is handed out once as a kFailed step; the
// pager then ends and makes no further request.
TEST(Pager, LaterFailureIsHandedOutOnceThenTheListingEnds) {
  Script s;
  s.page({1}, "t1");
  s.page({2}, "t2");
  s.fail("third");
  auto pager = Pager<int, Failure>::start(std::nullopt, s.fetch());
  EXPECT_EQ(drain(*pager), (std::vector<int>{1, 2, -1}));
  EXPECT_EQ(pager->next().kind, Kind::kEnd);
  EXPECT_EQ(s.asked.size(), 3u);
}

TEST(Pager, AnInterruptedFetchIsAskedForAgainByTheNextStep) {
  Script s;
  s.page({1}, "t1");
  s.fail("interrupted");
  s.page({2}, std::nullopt);
  auto pager = Pager<int, Failure>::start(std::nullopt, s.fetch());
  ASSERT_TRUE(pager);
  EXPECT_EQ(pager->next().item, 1);
  {
    // The callback returns true, so interrupt::requested() holds only inside this block. A fetch
    // that fails while an interrupt is requested is reported, but the listing does not end, and
    // the next step asks for the same token "t1" again.
    interrupt::Scope stopping([] { return true; });
    ASSERT_TRUE(interrupt::requested());
    auto step = pager->next();
    ASSERT_EQ(step.kind, Kind::kFailed);
    EXPECT_EQ(step.failure->text, "interrupted");
  }
  EXPECT_EQ(drain(*pager), std::vector<int>{2});
  ASSERT_EQ(s.asked.size(), 3u);
  EXPECT_EQ(s.asked[1].token, "t1");
  EXPECT_EQ(s.asked[2].token, "t1");
}

TEST(Pager, EmptyPageEndsForGood) {
  Script s;
  s.page({1}, "t1");
  // An empty page ends the listing even though it carries a token, so "t2" is never requested.
  s.page({}, "t2");
  auto pager = Pager<int, Failure>::start(std::nullopt, s.fetch());
  EXPECT_EQ(drain(*pager), (std::vector<int>{1}));
  EXPECT_EQ(pager->next().kind, Kind::kEnd);
  EXPECT_EQ(s.asked.size(), 2u);
}

// A page whose token equals the token that fetched it still has its items handed out; then one -2
// step follows and the listing ends, with no third request.
TEST(Pager, RepeatedTokenHandsOutThePageThenEnds) {
  for (bool empty_repeat : {false, true}) {
    Script s;
    s.page({1}, "t1");
    s.page(empty_repeat ? std::vector<int>{} : std::vector<int>{2, 3}, "t1");
    auto pager = Pager<int, Failure>::start(std::nullopt, s.fetch());
    std::vector<int> expected = empty_repeat ? std::vector<int>{1, -2} : std::vector<int>{1, 2, 3, -2};
    EXPECT_EQ(drain(*pager), expected);
    EXPECT_EQ(pager->next().kind, Kind::kEnd);
    EXPECT_EQ(s.asked.size(), 2u);
  }
}

TEST(Pager, SamePageTokenAfterADifferentOneIsNoRepeat) {
  Script s;
  s.page({1}, "t1");
  s.page({2}, "t2");
  s.page({3}, std::nullopt);
  auto pager = Pager<int, Failure>::start(std::nullopt, s.fetch());
  EXPECT_EQ(drain(*pager), (std::vector<int>{1, 2, 3}));
}

TEST(Pager, SaturatingPageSize) {
  // saturating_page_size maps an optional count to int32: absent becomes 0, and anything above
  // 2147483647 is clamped to it. For example, 2^32 + 5 gives 2147483647, not the 5 that truncation
  // to 32 bits would leave.
  const std::pair<std::optional<uint64_t>, int32_t> cases[] = {
      {std::nullopt, 0},
      {0, 0},
      {5, 5},
      {2147483647ull, 2147483647},
      {2147483648ull, 2147483647},
      {(uint64_t{1} << 32) + 5, 2147483647},
      {~0ull, 2147483647},
  };
  for (const auto& [count, expected] : cases) {
    EXPECT_EQ(saturating_page_size(count), expected) << (count ? std::to_string(*count) : "none");
  }
}

}  // namespace
}  // namespace morvane
