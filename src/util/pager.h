// The page-token loop and limit budget shared by every listing, whichever road fetches the pages.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/expected.h"
#include "util/interrupt.h"

namespace morvane {

// One page of a listing: its records in server order and the token of the next page.
template <class T>
struct Page {
  std::vector<T> items;
  // Absent when the server sent none; any present token (the empty text too, unless the road's
  // fetch says otherwise) announces a further page.
  std::optional<std::string> next_token;
};

// What one step of a pager gives: the next item, the end, the failure of a page fetch, or the
// end of a listing whose server answered a token with the same token.
template <class Item, class Failure>
struct PagerStep {
  enum class Kind { kItem, kEnd, kFailed, kTokenRepeated };
  Kind kind = Kind::kEnd;
  std::optional<Item> item;
  std::optional<Failure> failure;
};

// Walks a listing page by page. The fetch receives the pagination token (absent for the first
// page) and the count of records asked for: the limit minus the items handed out so far, absent
// without a limit. A road maps that count onto its request by its own page-size rule. Items stay
// records until handed out; the limit is enforced here whatever the server sends.
template <class Item, class Failure>
class Pager {
 public:
  using Fetch =
      std::function<Expected<Page<Item>, Failure>(std::optional<std::string> token, std::optional<uint64_t> count)>;
  using Step = PagerStep<Item, Failure>;

  // Fetches the first page on the calling thread (asking for `limit` records); its failure is
  // returned and no pager exists.
  static Expected<Pager, Failure> start(std::optional<uint64_t> limit, Fetch fetch) {
    auto first = fetch(std::nullopt, limit);
    if (!first) return std::move(first).error();
    Pager pager(limit, std::move(fetch));
    pager.take_page(std::move(*first), std::nullopt);
    return pager;
  }

  Step next() {
    if (ended_) return end();
    if (limit_ && count_ >= *limit_) return end();
    if (pos_ < buffer_.size()) return hand_out();
    if (repeated_) {
      repeated_ = false;
      ended_ = true;
      return Step{Step::Kind::kTokenRepeated, std::nullopt, std::nullopt};
    }
    if (!token_) return end();
    std::optional<std::string> token = std::exchange(token_, std::nullopt);
    std::optional<uint64_t> ask;
    if (limit_) ask = *limit_ - count_;
    auto page = fetch_(token, ask);
    if (!page) {
      if (interrupt::fired()) {
        // The caller stopped the fetch: no answer of the server, so the next step asks again.
        token_ = std::move(token);
        return Step{Step::Kind::kFailed, std::nullopt, std::move(page).error()};
      }
      ended_ = true;
      buffer_.clear();
      return Step{Step::Kind::kFailed, std::nullopt, std::move(page).error()};
    }
    take_page(std::move(*page), token);
    if (pos_ < buffer_.size()) return hand_out();
    if (repeated_) return next();
    return end();
  }

 private:
  Pager(std::optional<uint64_t> limit, Fetch fetch) : limit_(limit), fetch_(std::move(fetch)) {}

  Step end() {
    ended_ = true;
    buffer_.clear();
    token_.reset();
    return Step{};
  }

  // A page that names its own token as the next one would be asked for again forever: its items
  // are handed out, then the listing ends with the repeated-token step.
  void take_page(Page<Item> page, const std::optional<std::string>& requested) {
    buffer_ = std::move(page.items);
    pos_ = 0;
    token_ = std::move(page.next_token);
    if (requested && token_ == requested) {
      token_.reset();
      repeated_ = true;
    }
  }

  Step hand_out() {
    ++count_;
    Step step{Step::Kind::kItem, std::move(buffer_[pos_++]), std::nullopt};
    if (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
    }
    return step;
  }

  std::optional<uint64_t> limit_;
  uint64_t count_ = 0;
  Fetch fetch_;
  std::vector<Item> buffer_;
  size_t pos_ = 0;
  std::optional<std::string> token_;
  bool repeated_ = false;
  bool ended_ = false;
};

// Page-size rule of a road whose request carries a signed 32-bit page size: absent is 0, and a
// count beyond the type saturates instead of wrapping.
inline int32_t saturating_page_size(std::optional<uint64_t> count) {
  if (!count) return 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(*count > kMax ? kMax : *count);
}

}  // namespace morvane
