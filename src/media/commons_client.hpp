#pragma once
// HTTPS requests to the two outside hosts of the background library: the collection's API and its
// media file host. Certificates are always verified; every request carries the library's User-Agent,
// a connect time-out and an overall time-out. Redirects are followed one hop at a time, and each new
// address must pass the caller's check before it is requested, so a redirect never reaches another host.
//
// Threads: any request thread; nothing is shared between calls.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesperon::media {

inline constexpr const char* COMMONS_USER_AGENT = "Vesperon/1.0 background-library";

// The hosts as settings: VESPERON_COMMONS_API_HOST, VESPERON_COMMONS_FILE_HOST (each a host, or
// host:port), and VESPERON_COMMONS_CA_FILE, a certificate bundle trusted instead of the system's
// (only for tests, whose stand-in server has its own certificate). Read on every call.
struct CommonsHosts {
  std::string api = "commons.wikimedia.org";
  std::string files = "upload.wikimedia.org";
  std::string ca_file;
};
CommonsHosts commons_hosts();

// True when `address` is "https://<host>/…" with exactly this authority (letter case of the host
// ignored) and no user part.
bool is_https_on_host(std::string_view address, std::string_view host);

// Form-encodes (name, value) pairs into a query string.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& parameters);

// What the answer declared, known before its first byte reaches the sink.
struct AnswerHead {
  long status = 0;
  std::string mime;                    // content type without parameters, lower case
  std::optional<std::int64_t> length;  // Content-Length when sent
  std::string address;                 // the address that gave this answer (after redirects)
};

struct FetchOptions {
  std::chrono::seconds time_limit{20};
  // True: the limit bounds the whole request; false: connecting, and any stall of the transfer.
  bool whole_request = false;
  std::string ca_file;
  // Checks each redirect target before it is requested; the failure text, or "" to follow it.
  std::function<std::string(std::string_view address)> check_redirect;
  // Called once before the body of the final answer; the failure text, or "" to go on.
  std::function<std::string(const AnswerHead&)> on_head;
  // Called with each piece of the body; the failure text, or "" to go on.
  std::function<std::string(std::string_view piece)> on_data;
};

// The failure: a text for the user (maybe empty) when the request failed, was refused by a callback
// or answered with a status other than 2xx. Nothing on success.
std::optional<std::string> commons_fetch(const std::string& address, const FetchOptions& options);

}  // namespace vesperon::media
