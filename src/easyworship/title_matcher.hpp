#pragma once
// The title match score with the title's key and tokens made once, for scoring one title against many
// memo keys (the assignment of scanned memos). Internal to the easyworship module.
#include <string>
#include <string_view>
#include <vector>

namespace vesperon::easyworship::detail {

class TitleMatcher {
 public:
  explicit TitleMatcher(std::string_view title);
  // 0 to 100 against a memo's match key.
  int score(std::string_view memo_key) const;

 private:
  std::string key_;
  std::vector<std::string> tokens_;
};

}  // namespace vesperon::easyworship::detail

namespace vesperon::easyworship::detail {

// The runs of a-z and 0-9 in the lower-cased title that are longer than one character, in order.
std::vector<std::string> title_tokens(std::string_view title);

struct ScoredPair {
  int score;
  std::size_t title;
  std::size_t memo;
};

// Every (title, memo) pair whose title match score is at least `threshold`, in no particular order.
// One pass over each memo key finds every title key and token in it at once (Aho-Corasick), so the
// work grows with the texts and the matches, not with titles times memos.
std::vector<ScoredPair> score_pairs(const std::vector<std::string>& titles, const std::vector<std::string>& memo_keys,
                                    int threshold);

}  // namespace vesperon::easyworship::detail
