/*
 * Fetches an HTTPS address with libcurl, following redirects itself, and hands the final answer to
 * the caller's callbacks. Each hop gets a new handle and a Hop record that the body callback fills
 * in while the transfer runs. The first body piece, or the end of a transfer without one, triggers
 * a single look at the status, which marks a redirect, refuses an error or calls on_head. After
 * the transfer, the loop reads the record to fail, finish or move to the next address. Host
 * settings, the address check and query encoding are separate helpers.
 */
#include "media/commons_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vesperon::media {
namespace {

// Counts redirects, not requests: the loop makes at most six requests.
constexpr int MAX_REDIRECTS = 5;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string setting(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value && *value ? std::string(value) : std::move(fallback);
}

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One hop's state as the curl callbacks see it.
struct Hop {
  CURL* curl = nullptr;
  const FetchOptions* options = nullptr;
  std::string address;
  bool started = false;
  bool redirect = false;
  std::string failure;  // set by a callback that stopped the transfer
  // Kept apart from `failure` because an error status refuses the answer with an empty text.
  bool refused = false;
};

// Needs the response headers to have arrived, so it runs from the first body piece or after the
// transfer.
AnswerHead head_of(Hop& hop) {
  AnswerHead head;
  head.address = hop.address;
  curl_easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &head.status);
  const char* type = nullptr;
  curl_easy_getinfo(hop.curl, CURLINFO_CONTENT_TYPE, &type);
  std::string mime = type ? type : "";
  // "Image/JPEG; charset=binary" is cut at the semicolon and lowered to "image/jpeg".
  if (auto semicolon = mime.find(';'); semicolon != std::string::npos) mime.resize(semicolon);
  while (!mime.empty() && std::isspace(static_cast<unsigned char>(mime.back()))) mime.pop_back();
  head.mime = lower(mime);
  // curl reports -1 for an unknown length, which leaves head.length empty.
  curl_off_t length = -1;
  curl_easy_getinfo(hop.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) head.length = static_cast<std::int64_t>(length);
  return head;
}

// Starts the final answer once: redirects and error statuses never reach the caller's sink.
bool start(Hop& hop) {
  if (hop.started) return true;
  hop.started = true;
  const AnswerHead head = head_of(hop);
  if (head.status >= 300 && head.status < 400) {
    hop.redirect = true;
    // Returning true lets the redirect's body drain, so the transfer ends normally and its target
    // can be read.
    return true;
  }
  if (head.status < 200 || head.status >= 300) {
    hop.refused = true;
    return false;
  }
  if (hop.options->on_head) hop.failure = hop.options->on_head(head);
  hop.refused = !hop.failure.empty();
  return !hop.refused;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t bytes = size * count;
  // Returning fewer bytes than were given makes curl abort the transfer.
  if (!start(hop)) return 0;
  if (hop.redirect || !hop.options->on_data) return bytes;
  hop.failure = hop.options->on_data(std::string_view(data, bytes));
  hop.refused = !hop.failure.empty();
  return hop.refused ? 0 : bytes;
}

void global_init() {
  static std::once_flag once;
  // Guards the process-wide curl setup when several request threads make their first fetch
  // together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CommonsHosts commons_hosts() {
  CommonsHosts hosts;
  hosts.api = setting("VESPERON_COMMONS_API_HOST", hosts.api);
  hosts.files = setting("VESPERON_COMMONS_FILE_HOST", hosts.files);
  hosts.ca_file = setting("VESPERON_COMMONS_CA_FILE", "");
  return hosts;
}

bool is_https_on_host(std::string_view address, std::string_view host) {
  constexpr std::string_view scheme = "https://";
  if (host.empty() || address.size() <= scheme.size() || lower(address.substr(0, scheme.size())) != scheme) return false;
  const std::string_view rest = address.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return lower(authority) == lower(host);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& parameters) {
  static const char* HEX = "0123456789ABCDEF";
  auto encode = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      // Works byte by byte, so a UTF-8 letter becomes several escapes. A colon is 0x3A: the high
      // half gives 3 and the low half 10, hence "%3A".
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
      else if (c == ' ') out.push_back('+');
      else out += {'%', HEX[c >> 4], HEX[c & 15]};
    }
    return out;
  };
  std::string query;
  for (const auto& [name, value] : parameters) query += (query.empty() ? "" : "&") + encode(name) + "=" + encode(value);
  return query;
}

std::optional<std::string> commons_fetch(const std::string& address, const FetchOptions& options) {
  global_init();
  std::string current = address;
  for (int hop_count = 0; hop_count <= MAX_REDIRECTS; ++hop_count) {
    std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    // An empty string is a failure without a text; only std::nullopt means success.
    if (!curl) return std::string();
    char error[CURL_ERROR_SIZE] = {0};
    Hop hop{curl.get(), &options, current};
    // curl does not copy the list, so it must live until the transfer is done.
    std::unique_ptr<curl_slist, ListCleanup> headers(curl_slist_append(nullptr, "Accept: */*"));
    curl_easy_setopt(curl.get(), CURLOPT_URL, current.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, COMMONS_USER_AGENT);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);  // each hop is checked before it is requested
    const long limit = static_cast<long>(options.time_limit.count());
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, limit);
    if (options.whole_request) {
      curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, limit);
    } else {  // a long download may take longer as a whole, but never stalls for longer than the limit
      // Fewer than one byte per second on average for `limit` seconds ends the transfer.
      curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, limit);
    }
    // Keeps curl from using signals for time-outs, which is unsuitable with several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &hop);
    const CURLcode code = curl_easy_perform(curl.get());
    // Tested before `code`, because a callback's stop also shows up as a curl write error, whose
    // text would hide the real reason.
    if (hop.refused) return hop.failure;
    if (code != CURLE_OK) return std::string(error[0] ? error : curl_easy_strerror(code));
    if (!start(hop)) return hop.failure;  // an answer without a body
    if (!hop.redirect) return std::nullopt;
    const char* target = nullptr;
    // curl gives the target as an absolute address, or null when the answer named none. The text
    // belongs to the handle, so it is copied before this hop ends.
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &target);
    if (!target) return std::string();
    current = target;
    if (options.check_redirect)
      if (std::string refusal = options.check_redirect(current); !refusal.empty()) return refusal;
  }
  // Reached when the sixth answer is still a redirect.
  return std::string();
}

}  // namespace vesperon::media
