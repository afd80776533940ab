/*
 * Decides which web addresses count as SABDA's, derives a file name from one, and downloads one to
 * disk through libcurl. The transfer feeds on_body, which gathers bytes in a Sink and writes them
 * to a temporary file that is renamed once everything has succeeded. download_sabda_file does not
 * apply the domain rule itself, so is_sabda_address has to be asked first.
 */
#include "bible/sabda_download.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include <boost/url/parse.hpp>

#include "bible/bible_document.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::bible {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t PIECE = 1024 * 1024;

// A variable that is set but empty counts as unset.
std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

// State shared by on_body and download_sabda_file during one transfer. `written` counts accepted
// bytes, including those still in `buffer`. The file is not owned: download_sabda_file opens and
// closes it.
struct Sink {
  std::FILE* file = nullptr;
  std::uint64_t written = 0;
  std::uint64_t limit = 0;
  bool too_large = false;
  std::string buffer;  // gathered up to one piece before each write
  bool flush() {
    if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) return false;
    buffer.clear();
    return true;
  }
};

// libcurl aborts the transfer when the return value differs from the bytes offered. A chunk that
// would pass the limit is refused whole; a body of exactly `limit` bytes is accepted.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const size_t bytes = size * count;
  if (sink.written + bytes > sink.limit) {
    sink.too_large = true;
    return 0;  // ends the transfer
  }
  sink.written += bytes;
  sink.buffer.append(data, bytes);
  if (sink.buffer.size() >= PIECE && !sink.flush()) return 0;
  return bytes;
}

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string sabda_domain() { return util::ascii_lower(setting("VESPERON_SABDA_DOMAIN", "sabda.org")); }
std::string sabda_home_url() { return setting("VESPERON_SABDA_HOME_URL", "https://alkitab.sabda.org/"); }

bool is_sabda_address(std::string_view address, std::string_view domain) {
  // Needs a scheme and accepts no "#" fragment, so a bare host name fails here.
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return false;
  const auto scheme = util::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (!parsed->has_authority() || parsed->has_userinfo() || parsed->has_port()) return false;
  const std::string host = util::ascii_lower(parsed->encoded_host());
  const std::string wanted = util::ascii_lower(domain);
  // An empty domain would otherwise match an empty host or one ending in a dot.
  if (wanted.empty()) return false;
  // The added dot keeps the match on a label boundary: "alkitab.sabda.org" passes for "sabda.org",
  // "notsabda.org" does not.
  return host == wanted || (host.size() > wanted.size() + 1 && host.ends_with("." + wanted));
}

std::string sabda_file_name(std::string_view address) {
  std::string last;
  if (auto parsed = boost::urls::parse_absolute_uri(address)) {
    // path() decodes percent escapes, so an escaped slash also counts as a separator below.
    const std::string path = parsed->path();
    const auto slash = path.rfind('/');
    last = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  const std::string name = util::safe_file_name(last.empty() ? "sabda-bible" : last);
  return name.empty() ? util::safe_file_name("sabda-bible") : name;
}

void download_sabda_file(const std::string& address, const fs::path& target, std::uint64_t max_bytes) {
  fs::create_directories(target.parent_path());
  const fs::path partial = util::temporary_sibling(target, "download");
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) throw BibleError("Gagal mengunduh atau import data SABDA.");
  std::unique_ptr<curl_slist, ListCleanup> connect_to;
  // The entry has the form host:port:new-host:new-port; leaving the first two empty makes it apply
  // to every connection. libcurl does not copy the list, so it must outlive the transfer.
  if (const char* redirect = std::getenv("VESPERON_SABDA_CONNECT_TO"); redirect && *redirect)
    connect_to.reset(curl_slist_append(nullptr, ("::" + std::string(redirect)).c_str()));

  Sink sink;
  sink.limit = max_bytes;
  sink.file = std::fopen(partial.c_str(), "wb");
  if (!sink.file) throw BibleError("Folder unduhan Alkitab tidak bisa ditulis.");
  // Zeroed so that error[0] later tells whether libcurl left a message of its own.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Vesperon Bible Importer");
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends after 30 s without progress; a slow but moving one may finish.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);  // a redirect could leave the SABDA domain
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which matters when several threads download.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Turns an HTTP status of 400 or above into a failure, so an error page is not saved as a Bible.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  if (connect_to) curl_easy_setopt(curl.get(), CURLOPT_CONNECT_TO, connect_to.get());
  const CURLcode code = curl_easy_perform(curl.get());
  // The last piece is usually below PIECE and still in the buffer. fclose is checked as well,
  // since stdio may report a failed write only there.
  const bool flushed = sink.flush();
  const bool closed = std::fclose(sink.file) == 0;
  if (code != CURLE_OK || !flushed || !closed) {
    std::error_code ec;
    fs::remove(partial, ec);
    // Tested first because the refused chunk also makes `code` an error, which would otherwise
    // give the general download message.
    if (sink.too_large)
      throw BibleError("File dari SABDA terlalu besar (lebih dari " + std::to_string(max_bytes / (1024 * 1024)) + " MB).");
    // With the transfer itself fine, only the flush or the close can have failed, so the disk is
    // to blame.
    if (code == CURLE_OK) throw BibleError("Folder unduhan Alkitab tidak bisa ditulis.");
    throw BibleError(std::string("Gagal mengunduh dari SABDA: ") + (error[0] ? error : curl_easy_strerror(code)));
  }
  // Comes before the rename, so the final name is taken only after the sync has returned.
  util::sync_path(partial);
  fs::rename(partial, target);
}

}  // namespace vesperon::bible
