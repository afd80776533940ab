/*
 * Splits database URLs into parts and rewrites the query of those that point at a Neon host. The
 * rewrite takes the host name from split_url, decodes the query into ordered pairs, adjusts two of
 * them, encodes the pairs again and puts them back between the untouched head and fragment.
 * Separately, desktop_database_uri chooses between a local SQLite file and a configured URL. No
 * state is kept between calls, though the desktop choice depends on the environment at that
 * moment.
 */
#include "config/database_url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cctype>
#include <vector>

#include "config/app_paths.hpp"

namespace vesperon::config {

namespace {

bool is_scheme_char(char c) {
  // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Zero is a valid digit, so -1 marks a non-digit and callers test for ">= 0".
  return -1;
}

// Form decoding that keeps malformed escapes as they are: composed URLs carry raw option texts
// ("-c search_path=x") that no strict query grammar accepts.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%3D" becomes 3 * 16 + 13 = 61, the "=" character. A cut-off "%3" or a bad "%zz" fails the
      // condition and is copied through unchanged.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Counterpart of form_decode: spaces become "+" and other characters outside the unreserved set
// become percent escapes, so "endpoint=ep-1" is written "endpoint%3Dep-1".
std::string form_encode(std::string_view text) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(text, boost::urls::unreserved_chars, opts);
}

// Query pairs in first-seen key order; a repeated key keeps its last value; pairs without "=" keep
// an empty value; empty pieces between "&" are skipped.
std::vector<std::pair<std::string, std::string>> parse_query_map(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      // Splits at the first "=" only, so "options=endpoint=ep-1" yields the value "endpoint=ep-1".
      // Splitting before decoding keeps an escaped "%3D" or "%26" from acting as a separator.
      const auto eq = piece.find('=');
      std::string key = form_decode(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      bool replaced = false;
      for (auto& [k, v] : pairs) {
        if (k == key) {
          v = value;
          replaced = true;
          break;
        }
      }
      if (!replaced) pairs.emplace_back(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string hostname_of(std::string_view netloc) {
  // The last "@" ends the credentials, so an unescaped "@" inside a password does not end up in
  // the host.
  const auto at = netloc.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    // For "[::1]:5432" the bracket closes at index 4, so 3 characters from index 1 give "::1".
    // Brackets are handled first because the port rule below would cut at the first colon of the
    // address.
    return lower(hostport.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return lower(hostport.substr(0, hostport.find(':')));
}

}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(rest.front()))) {
    bool valid = true;
    // Characters such as "+" are accepted, so "postgresql+driver" is one scheme. If a character
    // does not fit, nothing is consumed and the text stays in the later parts.
    for (char c : rest.substr(0, colon)) valid = valid && is_scheme_char(c);
    if (valid) {
      parts.scheme = lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    parts.netloc = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    parts.hostname = hostname_of(parts.netloc);
  }
  // The fragment must be cut before the query: in "/db#a?b" the "?" belongs to the fragment "a?b"
  // and there is no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    parts.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    // Tells "db?" from "db". Both have an empty query, but the first has one more character for
    // the splice in normalize_neon_database_url to remove.
    parts.has_query = true;
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);
  return parts;
}

std::string normalize_neon_database_url(std::string_view url, std::string_view host_suffix) {
  if (url.empty() || host_suffix.empty()) return std::string(url);
  const UrlParts parts = split_url(url);
  if (parts.hostname.find(lower(host_suffix)) == std::string::npos) return std::string(url);
  // The first label, already lower-cased: "EP-1.region.host" gives "ep-1". A host without a dot is
  // taken whole.
  const std::string endpoint = parts.hostname.substr(0, parts.hostname.find('.'));
  if (endpoint.empty()) return std::string(url);

  auto query = parse_query_map(parts.query);
  const std::string wanted = "endpoint=" + endpoint;
  bool has_sslmode = false;
  bool options_set = false;
  for (auto& [key, value] : query) {
    if (key == "options") {
      // Makes the rewrite repeatable: its own output decodes to this same value and comes back
      // unchanged. This return also skips the sslmode step.
      if (value == wanted) return std::string(url);
      value = wanted;
      options_set = true;
    }
    if (key == "sslmode") has_sslmode = true;
  }
  if (!options_set) query.emplace_back("options", wanted);
  if (!has_sslmode) query.emplace_back("sslmode", "require");

  std::string encoded;
  for (const auto& [key, value] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += form_encode(key) + "=" + form_encode(value);
  }
  // Splice the new query in place of the old one so every other byte stays as it was.
  const std::string_view head = url.substr(0, url.size() - (parts.has_fragment ? parts.fragment.size() + 1 : 0) -
                                                  (parts.has_query ? parts.query.size() + 1 : 0));
  // With "?a=1#f" at the end, the head is the URL less 2 characters for "#f" and 4 for "?a=1". The
  // fragment is added back after the new query.
  std::string rebuilt(head);
  rebuilt += '?';
  rebuilt += encoded;
  if (parts.has_fragment) rebuilt += "#" + parts.fragment;
  return rebuilt;
}

std::string desktop_database_uri(const RawSettings& raw) {
  // The local database takes precedence over DATABASE_URL, even when that is set.
  if (env("VESPERON_USE_LOCAL_DB").value_or("") == "1") {
    const fs::path library = env_non_empty("VESPERON_LIBRARY_DIR").value_or((app_dir() / "Library").string());
    std::string path = (fs::path(library) / "vesperon.db").string();
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return "sqlite:///" + path;
  }
  if (auto url = env_non_empty("DATABASE_URL")) return *url;
  return raw.DATABASE_URL;
}

}  // namespace vesperon::config
