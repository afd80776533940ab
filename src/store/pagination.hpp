#pragma once
// One page over an already ordered list, with the pager numbers of the Library and song pages.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace vesperon::store {

template <typename T>
struct JsonPagination {
  int page = 1;
  int per_page = 20;
  int total = 0;
  int pages = 0;
  std::vector<T> items;
  bool has_prev = false;
  bool has_next = false;
  std::optional<int> prev_num;
  std::optional<int> next_num;

  // `requested_page` and `requested_per_page` of 0 or less mean 1 and 20.
  static JsonPagination make(std::vector<T> all, int requested_page = 1, int requested_per_page = 20) {
    JsonPagination result;
    result.page = requested_page > 0 ? requested_page : 1;
    result.per_page = requested_per_page > 0 ? requested_per_page : 20;
    result.total = static_cast<int>(all.size());
    result.pages = result.total == 0 ? 0 : (result.total + result.per_page - 1) / result.per_page;
    const long long start = static_cast<long long>(result.page - 1) * result.per_page;
    if (start < result.total) {
      const long long end = std::min<long long>(start + result.per_page, result.total);
      result.items.assign(std::make_move_iterator(all.begin() + start), std::make_move_iterator(all.begin() + end));
    }
    result.has_prev = result.page > 1;
    result.has_next = result.pages > result.page;
    if (result.has_prev) result.prev_num = result.page - 1;
    if (result.has_next) result.next_num = result.page + 1;
    return result;
  }

  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }

  // Page numbers for a pager; an absent value marks a gap. 20 pages at page 10 give
  // 1 2 _ 8 9 10 11 12 13 _ 19 20.
  std::vector<std::optional<int>> iter_pages(int left_edge = 2, int left_current = 2, int right_current = 4,
                                             int right_edge = 2) const {
    std::vector<std::optional<int>> shown;
    int last = 0;
    for (int n = 1; n <= pages; ++n) {
      if (n <= left_edge || (page - left_current - 1 < n && n < page + right_current) || n > pages - right_edge) {
        if (last + 1 != n) shown.emplace_back(std::nullopt);
        shown.emplace_back(n);
        last = n;
      }
    }
    return shown;
  }
};

}  // namespace vesperon::store
