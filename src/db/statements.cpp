/*
 * Moves values between the program and SOCI: bindings go out as strings or integers, and fetched
 * columns come back as whichever of the two the record needs. Each run function attaches the
 * bindings, prepares the text and executes it inside translate_errors, so driver failures surface
 * as DatabaseError.
 */
#include "db/statements.hpp"

#include <charconv>

namespace vesperon::db::detail {

// SOCI keeps references to the bound variables until execution, so this object must outlive the
// statement. Binding is by position, hence values must be added in the order their placeholders
// appear in the text.
void Bindings::attach(soci::statement& st) {
  for (const auto& value : values_) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            // NULL still needs a typed variable; the empty string is only a carrier for the
            // indicator.
            strings_.emplace_back();
            indicators_.push_back(soci::i_null);
            st.exchange(soci::use(strings_.back(), indicators_.back()));
          } else if constexpr (std::is_same_v<T, bool>) {
            ints_.push_back(v ? 1 : 0);
            st.exchange(soci::use(ints_.back()));
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            ints_.push_back(static_cast<long long>(v));
            st.exchange(soci::use(ints_.back()));
          } else if constexpr (std::is_same_v<T, std::string>) {
            strings_.push_back(v);
            st.exchange(soci::use(strings_.back()));
          } else {
            strings_.push_back(format_timestamp(v));
            st.exchange(soci::use(strings_.back()));
          }
        },
        value);
  }
}

// NULL is tested first because SOCI throws when a null column is read without an indicator. The
// switch is needed as get<T> demands the exact type the driver reported.
std::optional<long long> row_integer(const soci::row& row, std::size_t i) {
  if (row.get_indicator(i) == soci::i_null) return std::nullopt;
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_integer: return row.get<int>(i);
    case soci::dt_long_long: return row.get<long long>(i);
    case soci::dt_unsigned_long_long: return static_cast<long long>(row.get<unsigned long long>(i));
    case soci::dt_double: return static_cast<long long>(row.get<double>(i));
    case soci::dt_string: {
      const std::string text = row.get<std::string>(i);
      long long value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text must be a number in range: "42" gives 42, while "42 ", "4.5" and an empty
      // string throw.
      if (ec != std::errc() || end != text.data() + text.size()) {
        throw DatabaseError(DatabaseError::Kind::Other, "not an integer in column " + row.get_properties(i).get_name());
      }
      return value;
    }
    default: throw DatabaseError(DatabaseError::Kind::Other, "unexpected column type " + row.get_properties(i).get_name());
  }
}

// Doubles get six decimals, so 1.5 becomes "1.500000". A driver's date type reaches the default
// branch and throws, so time stamps must be selected as text for load to parse them.
std::optional<std::string> row_text(const soci::row& row, std::size_t i) {
  if (row.get_indicator(i) == soci::i_null) return std::nullopt;
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_string: return row.get<std::string>(i);
    case soci::dt_integer: return std::to_string(row.get<int>(i));
    case soci::dt_long_long: return std::to_string(row.get<long long>(i));
    case soci::dt_unsigned_long_long: return std::to_string(row.get<unsigned long long>(i));
    case soci::dt_double: return std::to_string(row.get<double>(i));
    default: throw DatabaseError(DatabaseError::Kind::Other, "unexpected column type " + row.get_properties(i).get_name());
  }
}

long long run_scalar(soci::session& sql, const std::string& text, Bindings& bindings) {
  return translate_errors([&] {
    long long value = 0;
    soci::indicator ind = soci::i_ok;
    soci::statement st(sql);
    st.exchange(soci::into(value, ind));
    bindings.attach(st);
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    // Passing true also fetches the first row into value, which is how insert obtains the new id.
    st.execute(true);
    return ind == soci::i_null ? 0LL : value;
  });
}

void run_statement(soci::session& sql, const std::string& text, Bindings& bindings) {
  translate_errors([&] {
    soci::statement st(sql);
    bindings.attach(st);
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    st.execute(true);
  });
}

void run_statement(soci::session& sql, const std::string& text, std::initializer_list<Value> values) {
  Bindings b;
  for (const auto& v : values) b.add(v);
  run_statement(sql, text, b);
}

std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

}  // namespace vesperon::db::detail
