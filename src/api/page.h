// One page of a REST listing: the listing page shared with the pager.
#pragma once

#include "util/pager.h"

namespace morvane::api {

template <class T>
using Page = morvane::Page<T>;

}  // namespace morvane::api
