// Scores every title against every memo text without comparing each pair: an automaton of all title
// keys and tokens reads each memo key once and reports which of them occur in it.
#include <array>
#include <cstdint>
#include <queue>
#include <unordered_map>

#include "easyworship/easyworship.hpp"
#include "easyworship/title_matcher.hpp"

namespace vesperon::easyworship::detail {
namespace {

constexpr int SYMBOLS = 36;  // a-z, 0-9: match keys hold nothing else

int symbol(char c) { return c >= 'a' && c <= 'z' ? c - 'a' : (c >= '0' && c <= '9' ? 26 + (c - '0') : -1); }

class Automaton {
 public:
  // Answers the pattern's id; the same text gets the same id.
  std::size_t add(const std::string& pattern) {
    const auto [it, fresh] = ids_.emplace(pattern, ends_.size());
    if (!fresh) return it->second;
    int state = 0;
    for (const char c : pattern) {
      const int s = symbol(c);
      if (s < 0) break;
      if (states_[state].next[s] < 0) {
        states_[state].next[s] = static_cast<int>(states_.size());
        states_.emplace_back();
      }
      state = states_[state].next[s];
    }
    states_[state].pattern = static_cast<int>(ends_.size());
    ends_.push_back(state);
    return it->second;
  }

  void build() {
    std::queue<int> queue;
    for (int s = 0; s < SYMBOLS; ++s) {
      int& child = states_[0].next[s];
      if (child < 0) {
        child = 0;
      } else {
        states_[child].fail = 0;
        queue.push(child);
      }
    }
    while (!queue.empty()) {
      const int state = queue.front();
      queue.pop();
      const int fail = states_[state].fail;
      states_[state].output = states_[fail].pattern >= 0 ? fail : states_[fail].output;
      for (int s = 0; s < SYMBOLS; ++s) {
        int& child = states_[state].next[s];
        if (child < 0) {
          child = states_[fail].next[s];
        } else {
          states_[child].fail = states_[fail].next[s];
          queue.push(child);
        }
      }
    }
  }

  // Calls `found` once for each distinct pattern occurring in `text`; `stamp` must differ per text.
  template <typename Found>
  void scan(std::string_view text, std::uint32_t stamp, std::vector<std::uint32_t>& seen, Found&& found) const {
    int state = 0;
    for (const char c : text) {
      const int s = symbol(c);
      if (s < 0) {
        state = 0;
        continue;
      }
      state = states_[state].next[s];
      // Walk the patterns ending here; one seen already means its shorter suffixes were reported too.
      for (int at = states_[state].pattern >= 0 ? state : states_[state].output; at > 0; at = states_[at].output) {
        const auto pattern = static_cast<std::size_t>(states_[at].pattern);
        if (seen[pattern] == stamp) break;
        seen[pattern] = stamp;
        found(pattern);
      }
    }
  }

  std::size_t patterns() const { return ends_.size(); }

 private:
  struct State {
    std::array<int, SYMBOLS> next;
    int fail = 0;
    int pattern = -1;  // the pattern ending exactly here
    int output = 0;    // the nearest proper suffix state where a pattern ends (0: none)
    State() { next.fill(-1); }
  };
  std::vector<State> states_ = std::vector<State>(1);
  std::vector<int> ends_;
  std::unordered_map<std::string, std::size_t> ids_;
};

struct Title {
  bool scored = false;  // key of at least 4 characters
  std::size_t key = 0;
  std::size_t tokens = 0;
};

}  // namespace

std::vector<ScoredPair> score_pairs(const std::vector<std::string>& titles, const std::vector<std::string>& memo_keys,
                                    int threshold) {
  Automaton automaton;
  std::vector<Title> info(titles.size());
  std::vector<std::vector<std::size_t>> key_users, token_users;  // pattern -> titles (tokens with repetition)
  auto users = [](std::vector<std::vector<std::size_t>>& table, std::size_t pattern) -> std::vector<std::size_t>& {
    if (table.size() <= pattern) table.resize(pattern + 1);
    return table[pattern];
  };
  for (std::size_t t = 0; t < titles.size(); ++t) {
    const std::string key = match_key(titles[t]);
    if (key.size() < 4) continue;
    info[t].scored = true;
    info[t].key = automaton.add(key);
    users(key_users, info[t].key).push_back(t);
    for (const auto& token : title_tokens(titles[t])) {
      users(token_users, automaton.add(token)).push_back(t);
      ++info[t].tokens;
    }
  }
  automaton.build();
  key_users.resize(automaton.patterns());
  token_users.resize(automaton.patterns());
  std::vector<std::uint32_t> seen(automaton.patterns(), 0);
  std::vector<std::size_t> found_tokens(titles.size(), 0);
  std::vector<bool> key_found(titles.size(), false);
  std::vector<std::size_t> touched;
  std::vector<ScoredPair> pairs;
  for (std::size_t m = 0; m < memo_keys.size(); ++m) {
    if (memo_keys[m].empty()) continue;
    automaton.scan(memo_keys[m], static_cast<std::uint32_t>(m + 1), seen, [&](std::size_t pattern) {
      for (const std::size_t t : key_users[pattern]) {
        if (!key_found[t] && found_tokens[t] == 0) touched.push_back(t);
        key_found[t] = true;
      }
      for (const std::size_t t : token_users[pattern]) {
        if (!key_found[t] && found_tokens[t] == 0) touched.push_back(t);
        ++found_tokens[t];
      }
    });
    for (const std::size_t t : touched) {
      const int score = key_found[t] ? 100 : (info[t].tokens ? static_cast<int>(found_tokens[t] * 80 / info[t].tokens) : 0);
      if (info[t].scored && score >= threshold) pairs.push_back({score, t, m});
      key_found[t] = false;
      found_tokens[t] = 0;
    }
    touched.clear();
  }
  return pairs;
}

}  // namespace vesperon::easyworship::detail
