#pragma once
// The JSON island a rendered page carries its route's values in, as the page's script reads it.
// Errors: none; a page without the island gives nothing. Threads: any.
#include <optional>
#include <string>

namespace vesperon::testing {

// The text inside <script type="application/json" id="vesperon-context">, unparsed, so a test can
// choose how strictly to read it.
inline std::optional<std::string> context_island(const std::string& html) {
  static const std::string OPEN = R"(<script type="application/json" id="vesperon-context">)";
  const std::size_t begin = html.find(OPEN);
  if (begin == std::string::npos) return std::nullopt;
  const std::size_t start = begin + OPEN.size();
  return html.substr(start, html.find("</script>", start) - start);
}

}  // namespace vesperon::testing
