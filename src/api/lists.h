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

// Fetches the first page and makes the pager. The pager owns a copy of the request frame and a
// share of the agent, so it outlives the client that started it. Every page carries the query's
// filters, the token it asks for and, under a limit, `max_records` = what the limit still allows.
template <class Item, class Query>
ApiResult<ListPager<Item>> paginate(const RequestContext& ctx, std::shared_ptr<HttpAgent> agent, Query query,
                                    std::optional<uint64_t> limit,
                                    ApiResult<Page<Item>> (*fetch_page)(const RequestContext&, HttpAgent&, const Query&)) {
  typename ListPager<Item>::Fetch fetch = [ctx, agent = std::move(agent), query = std::move(query), fetch_page](
                                              std::optional<std::string> token, std::optional<uint64_t> count) {
    Query q = query;
    q.pagination_token = std::move(token);
    q.max_records = count;
    return fetch_page(ctx, *agent, q);
  };
  return ListPager<Item>::start(limit, std::move(fetch));
}

inline ApiResult<ListPager<Tag>> paginate_tags(const RequestContext& ctx, std::shared_ptr<HttpAgent> agent,
                                               TagsQuery query, std::optional<uint64_t> limit) {
  return paginate(ctx, std::move(agent), std::move(query), limit, &fetch_tags_page);
}

inline ApiResult<ListPager<Branch>> paginate_branches(const RequestContext& ctx, std::shared_ptr<HttpAgent> agent,
                                                      BranchesQuery query, std::optional<uint64_t> limit) {
  return paginate(ctx, std::move(agent), std::move(query), limit, &fetch_branches_page);
}

inline ApiResult<ListPager<Namespace>> paginate_namespaces(const RequestContext& ctx, std::shared_ptr<HttpAgent> agent,
                                                           NamespacesQuery query, std::optional<uint64_t> limit) {
  return paginate(ctx, std::move(agent), std::move(query), limit, &fetch_namespaces_page);
}

inline ApiResult<ListPager<Table>> paginate_tables(const RequestContext& ctx, std::shared_ptr<HttpAgent> agent,
                                                   TablesQuery query, std::optional<uint64_t> limit) {
  return paginate(ctx, std::move(agent), std::move(query), limit, &fetch_tables_page);
}

inline ApiResult<ListPager<Commit>> paginate_commits(const RequestContext& ctx, std::shared_ptr<HttpAgent> agent,
                                                     CommitsQuery query, std::optional<uint64_t> limit) {
  return paginate(ctx, std::move(agent), std::move(query), limit, &fetch_commits_page);
}

}  // namespace morvane::api
