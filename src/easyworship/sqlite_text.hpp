#pragma once
// The parts of the SQLite readers exposed for their tests: the text cleaning of column values and the
// column finding and table scoring of the generic reader.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesperon::easyworship {

// A column value as lyrics-ready text: HTML tags and simple RTF marks removed, references decoded.
std::string clean_text(std::string_view value);

namespace sqlite_detail {

enum Field : std::size_t { TITLE, LYRICS, CHORD, CATEGORY, KEY, TEMPO, NOTE, FIELD_COUNT };

struct TableColumns {
  std::array<std::optional<std::string>, FIELD_COUNT> fields;
  std::vector<std::string> sections;  // in table order
};

std::optional<std::string> find_column(const std::vector<std::string>& columns, const std::vector<std::string>& candidates);
TableColumns choose_columns(const std::vector<std::string>& columns);
int table_score(std::string_view name, std::int64_t rows, const TableColumns& columns);

}  // namespace sqlite_detail
}  // namespace vesperon::easyworship
