// One page of a REST listing: its records in server order and the token of the next page.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morvane::api {

template <class T>
struct Page {
  std::vector<T> items;
  // Absent when the server sent none or null; the empty text when it sent the empty text.
  std::optional<std::string> next_token;
};

}  // namespace morvane::api
