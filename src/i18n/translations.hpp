#pragma once
// Page labels by key in the interface languages. Indonesian is the fallback for unknown languages and
// for keys a language lacks. The tables are constant data: every function here may be called from any
// thread without a lock.
#include <array>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesperon::i18n {

inline constexpr std::string_view DEFAULT_LANGUAGE = "id";

struct Label {
  std::string_view key;
  std::string_view text;
};

struct LanguageTable {
  std::string_view language;
  std::span<const Label> labels;  // in table order; every language holds the same keys in the same order
};

// Named values for "{name}" placeholders.
using Values = std::map<std::string, std::string, std::less<>>;

// Every language with its table: "id" first, then "en".
extern const std::array<LanguageTable, 2> TRANSLATIONS;

// The text of `key` in `language` ("id" when the language is unknown or empty), falling back to the
// "id" table and then to the key itself. With values, each "{name}" whose name is given is replaced by
// its value and "{{" / "}}" stand for single braces; a placeholder without a value is kept as written.
// Without values (or with none given) the text comes back unchanged, braces included. Never throws
// except std::bad_alloc.
std::string translate(std::string_view key, std::string_view language, const Values& values = {});

// The page look-up `_` bound to one language: key and optional values to text, as translate.
using Translator = std::function<std::string(std::string_view key, const Values& values)>;
Translator translator_for(std::string language);

// Every key of the table with its text in `language` (fallbacks as translate, no values filled), in
// table order: what a template dictionary is filled with.
std::vector<std::pair<std::string, std::string>> labels_for(std::string_view language);

}  // namespace vesperon::i18n
