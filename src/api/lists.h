// The REST listings as pagers: each page is one request with the listing's query record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "api/catalog.h"
#include "util/pager.h"

namespace morvane::api {

template <class Item>
using ListPager = Pager<Item, ApiRequestError>;

template <class Item, class Query>
using PageFetcher = ApiResult<Page<Item>> (*)(const RequestContext&, HttpAgent&, const Query&);

// The page fetch of a listing, for a pager. It owns a copy of the request frame and a share of
// the agent, so the pager outlives the client that started it. `fetch_page` is the listing's
// page fetch (fetch_tags_page and its siblings); every page carries the query's filters, the token
// it asks for and, under a limit, `max_records` = what the limit still allows.
template <class Item, class Query>
typename ListPager<Item>::Fetch page_fetch(const RequestContext& ctx, std::shared_ptr<HttpAgent> agent, Query query,
                                           PageFetcher<Item, Query> fetch_page) {
  return [ctx, agent = std::move(agent), query = std::move(query), fetch_page](std::optional<std::string> token,
                                                                              std::optional<uint64_t> count) {
    Query q = query;
    q.pagination_token = std::move(token);
    q.max_records = count;
    return fetch_page(ctx, *agent, q);
  };
}

}  // namespace morvane::api
