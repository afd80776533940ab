#pragma once
// Text helpers shared by every store: safe file names, slugs, Unicode case and whitespace rules.
// All functions take and return UTF-8; invalid UTF-8 input is handled as documented per function.
#include <string>
#include <string_view>

namespace vesperon::util {

// Reduces a name that arrived from outside (a request, an archive, a foreign database) to a plain
// ASCII file name: NFKD with non-ASCII dropped, path separators to spaces, white-space runs to "_",
// only [A-Za-z0-9_.-] kept, "." and "_" stripped from both ends, and a leading "_" before a Windows
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9) that stands before the first dot.
// An empty result means "no usable name". Invalid UTF-8 sequences are dropped.
std::string safe_file_name(std::string_view name);

// Song and playlist slug: trim, lower-case, every run outside [a-z0-9] becomes one "_",
// "_" stripped from both ends; "item" when nothing remains.
std::string slugify(std::string_view text);

// Bible slug: as slugify but with "-" as the separator and "bible" when nothing remains.
std::string bible_slug(std::string_view text);

// Full Unicode lower-casing (root locale, special casing included), as used before slugging.
std::string to_lower(std::string_view text);

// Full Unicode case folding, for case-insensitive comparisons of user texts.
std::string casefold(std::string_view text);

// Strips Unicode white space (general category Zs plus the C0/C1 space controls) from both ends.
std::string strip(std::string_view text);

// Splits at every run of Unicode white space (the set `strip` uses) and joins the pieces with single
// spaces, which also strips both ends. Invalid UTF-8 bytes are kept as they are.
std::string collapse_whitespace(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// ASCII-only lower-casing, for protocol tokens (header names, file extensions, schemes).
std::string ascii_lower(std::string_view text);

// ASCII case-insensitive equality, for protocol tokens (header names and values, schemes).
bool iequals(std::string_view a, std::string_view b);

// The view without ASCII white space (space, tab, CR, LF, FF, VT) at either end, for protocol text
// and plain-text settings; `strip` is the one for user texts.
std::string_view trim(std::string_view text);

// Bytes as lower-case hexadecimal, two digits a byte (digests, random ids).
std::string hex_lower(const unsigned char* bytes, std::size_t size);

}  // namespace vesperon::util
