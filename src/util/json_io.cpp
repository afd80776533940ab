#include "util/json_io.hpp"

#include "util/fs.hpp"

namespace vesperon::util {

std::string dump_store_json(const Json& document) {
  std::string text = document.dump(2, ' ', false);
  text.push_back('\n');
  return text;
}

std::string dump_compact(const Json& document) { return document.dump(-1, ' ', false); }

namespace {

// The offset of the bracket that goes deeper than `limit`, or npos.
std::size_t nesting_excess_offset(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

JsonParseError::Reason reason_of(std::string_view detail) {
  if (detail.find("unexpected end of input") != std::string_view::npos) return JsonParseError::Reason::Truncated;
  if (detail.find("UTF-8") != std::string_view::npos) return JsonParseError::Reason::InvalidUtf8;
  return JsonParseError::Reason::Syntax;
}

// The parser's message without its "[json.exception…] parse error at line L, column C: " prefix.
std::string parser_detail(std::string_view what) {
  const std::size_t at = what.find("column ");
  const std::size_t colon = at == std::string_view::npos ? what.find(": ") : what.find(": ", at);
  return std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
}

}  // namespace

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  return nesting_excess_offset(text, limit) != std::string_view::npos;
}

TextPosition text_position(std::string_view text, std::size_t offset) {
  TextPosition position;
  const std::size_t end = offset < text.size() ? offset : text.size();
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++position.line;
      position.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++position.column;  // continuation bytes belong to the character before them
    }
  }
  return position;
}

Json parse_json(std::string_view text, std::string_view origin) {
  // The parser would skip a byte-order mark silently; Library files with one are refused as invalid.
  using Reason = JsonParseError::Reason;
  if (text.starts_with("\xEF\xBB\xBF"))
    throw JsonParseError(std::string(origin) + ": unexpected UTF-8 byte-order mark", Reason::ByteOrderMark, 0,
                         "unexpected UTF-8 byte-order mark");
  if (const std::size_t deep = nesting_excess_offset(text, MAX_JSON_DEPTH); deep != std::string_view::npos) {
    std::string detail = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    throw JsonParseError(std::string(origin) + ": " + detail, Reason::TooDeep, deep, std::move(detail));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    std::string detail = parser_detail(e.what());
    const Reason reason = reason_of(detail);
    // The parser counts bytes from 1 and points at the last byte it read.
    const std::size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    throw JsonParseError(std::string(origin) + ": " + e.what(), reason, offset, std::move(detail));
  } catch (const Json::out_of_range& e) {
    // A number too large for a double ("1e999") is the parser's out_of_range, not its parse_error;
    // the file is as broken as any other. The message quotes the number, which locates it.
    const std::string_view what = e.what();
    const std::size_t close = what.find("] ");
    std::string detail(close == std::string_view::npos ? what : what.substr(close + 2));
    const std::size_t quote = what.find('\'');
    const std::size_t number_end = quote == std::string_view::npos ? quote : what.find('\'', quote + 1);
    std::size_t offset = 0;
    if (number_end != std::string_view::npos) {
      const std::size_t found = text.find(what.substr(quote + 1, number_end - quote - 1));
      if (found != std::string_view::npos) offset = found;
    }
    throw JsonParseError(std::string(origin) + ": " + e.what(), Reason::Syntax, offset, std::move(detail));
  }
}

std::optional<Json> try_parse_json(std::string_view text, std::size_t limit) {
  if (json_nesting_exceeds(text, limit)) return std::nullopt;
  auto value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Json read_json_file(const std::filesystem::path& path) { return parse_json(read_file(path), path.string()); }

void write_store_json(const std::filesystem::path& path, const Json& document) {
  atomic_write(path, dump_store_json(document));
}

}  // namespace vesperon::util

namespace vesperon::util {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Characters that end a plain run inside a string literal.
constexpr bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0xE2;
}

struct EscapeTable {
  bool flags[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 256; ++c) flags[c] = needs_escape(static_cast<unsigned char>(c));
  }
};
constexpr EscapeTable ESCAPES;

void append_unicode_escape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(HEX_DIGITS[(code >> 12) & 15]);
  out.push_back(HEX_DIGITS[(code >> 8) & 15]);
  out.push_back(HEX_DIGITS[(code >> 4) & 15]);
  out.push_back(HEX_DIGITS[code & 15]);
}

}  // namespace

void append_script_safe_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!ESCAPES.flags[c]) continue;
    if (c == 0xE2) {
      // U+2028 and U+2029 are line ends to a script parser; every other character starting with
      // this byte passes as it is.
      if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        out.append(text, run, i - run);
        append_unicode_escape(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
        i += 2;
        run = i + 1;
      }
      continue;
    }
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: append_unicode_escape(out, c); break;  // other controls, "<", ">", "&"
    }
  }
  out.append(text, run, std::string_view::npos);
  out.push_back('"');
}

void append_script_safe_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_script_safe_string(out, key);
        out.push_back(':');
        append_script_safe_json(out, member);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_script_safe_json(out, element);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::string:
      append_script_safe_string(out, value.get_ref<const std::string&>());
      break;
    default:
      // Numbers, booleans and null: the library's own formatting (shortest round-trip floats).
      out += value.dump();
      break;
  }
}

}  // namespace vesperon::util
