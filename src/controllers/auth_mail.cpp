/*
 * Composes the account e-mails and sends them by SMTP. The two builder functions at the end fill a
 * MailMessage; send_mail checks the settings, has mail_text render headers and body, and lets
 * libcurl pull that text piece by piece through read_upload. The sender and recipient appear
 * twice, as header lines inside the text and as bare envelope addresses given to libcurl. The
 * transfer blocks, so everything libcurl points to can live in send_mail's own frame.
 */
#include "controllers/auth_mail.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "security/password.hpp"

namespace vesperon::controllers {
namespace {

// A header value may not carry a line break: it would start a header of its own.
std::string header_safe(std::string_view text) {
  // Each break character becomes one space, so "a\r\nb" turns into "a", two spaces and "b".
  std::string out;
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

// Non-ASCII header text as an RFC 2047 encoded word.
std::string encoded_header(std::string_view text) {
  // One byte of 0x80 or more is enough to encode the whole text. The loop reads unsigned char
  // because a signed char would hold such bytes as negative numbers and pass them as ASCII.
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return header_safe(text);
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "=?UTF-8?Q?";
  for (unsigned char c : header_safe(text)) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += char(c);
    else if (c == ' ') out += '_';
    else {
      // Everything but letters, digits and spaces is written as two hex digits: "é" is the bytes
      // C3 A9 and becomes "=C3=A9". This covers "?", "=" and "_" too, which have a meaning of
      // their own inside an encoded word.
      out += '=';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out + "?=";
}

std::string rfc2822_date() {
  std::time_t now = std::time(nullptr);
  // The time is broken down as UTC to match the fixed "+0000" in the format; local time would make
  // the header wrong.
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return buffer;
}

// The address inside "Name <addr>", or the text itself.
std::string bare_address(std::string_view text) {
  const auto open = text.rfind('<');
  const auto close = text.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    return std::string(text.substr(open + 1, close - open - 1));
  return header_safe(text);
}

struct Upload {
  std::string text;
  // Never exceeds text.size(), which keeps the subtraction in read_upload from wrapping around.
  std::size_t sent = 0;
};

// libcurl calls this until it returns 0, which marks the end of the message. A text of 1000 bytes
// with room for 600 is handed over as 600, 400 and then 0.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->text.size() - upload->sent);
  std::memcpy(buffer, upload->text.data() + upload->sent, n);
  upload->sent += n;
  return n;
}

}  // namespace

bool mail_configured(const config::Config& config) {
  return !config.MAIL_SERVER.empty() && !config.MAIL_USERNAME.empty() && !config.MAIL_PASSWORD.empty() &&
         !config.MAIL_DEFAULT_SENDER.empty();
}

std::string mail_text(std::string_view from, const MailMessage& message) {
  std::string text;
  text += "Date: " + rfc2822_date() + "\r\n";
  text += "From: " + header_safe(from) + "\r\n";
  text += "To: " + header_safe(message.to) + "\r\n";
  text += "Subject: " + encoded_header(message.subject) + "\r\n";
  // A fresh random part gives each message its own id.
  text += "Message-ID: <" + security::random_urlsafe_text(18) + "@vesperon>\r\n";
  // The empty line at the end closes the headers, so any new header must come before it. The body
  // bytes follow unencoded, hence "8bit".
  text += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  // Bare line feeds become CRLF; a line holding just "." is escaped by libcurl itself.
  for (char c : message.body) {
    // Carriage returns are dropped and each line feed brings its own, so "a\nb" and "a\r\nb" both
    // come out with a single CRLF.
    if (c == '\n') text += "\r\n";
    else if (c != '\r') text += c;
  }
  return text;
}

bool send_mail(const config::Config& config, const MailMessage& message) {
  if (!mail_configured(config)) return false;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw MailError("libcurl could not start");
  CURL* handle = curl.get();
  const std::string url = "smtp://" + config.MAIL_SERVER + ":" + std::to_string(config.MAIL_PORT);
  const std::string from = bare_address(config.MAIL_DEFAULT_SENDER);
  const std::string to = bare_address(message.to);
  // The From header keeps the display name, while the envelope below uses the bare address.
  Upload upload{mail_text(config.MAIL_DEFAULT_SENDER, message)};
  // libcurl does not copy this list when it is set as an option, so recipients_owner must keep it
  // until the transfer is over.
  curl_slist* recipients = curl_slist_append(nullptr, ("<" + to + ">").c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients_owner(recipients, curl_slist_free_all);

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 20L);
  // Keeps libcurl from using signals for its time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // CURLUSESSL_ALL makes the transfer fail when TLS cannot be set up, instead of going on in plain
  // text. The casts matter because curl_easy_setopt is variadic and reads a long here.
  curl_easy_setopt(handle, CURLOPT_USE_SSL, config.MAIL_USE_TLS ? long(CURLUSESSL_ALL) : long(CURLUSESSL_NONE));
  if (const char* ca_file = std::getenv("VESPERON_MAIL_CA_FILE"); ca_file && *ca_file)
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
  curl_easy_setopt(handle, CURLOPT_USERNAME, config.MAIL_USERNAME.c_str());
  curl_easy_setopt(handle, CURLOPT_PASSWORD, config.MAIL_PASSWORD.c_str());
  // String options such as this one are copied by libcurl, so the temporary may end with the
  // statement.
  curl_easy_setopt(handle, CURLOPT_MAIL_FROM, ("<" + from + ">").c_str());
  curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
  // Starts out empty because libcurl may fail without writing a text; the throw below then falls
  // back to the general text for the result code.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  const CURLcode result = curl_easy_perform(handle);
  if (result != CURLE_OK) throw MailError(std::string("SMTP: ") + (*error ? error : curl_easy_strerror(result)));
  return true;
}

MailMessage account_reminder_mail(std::string_view to, std::string_view name) {
  std::string body = "Halo,\n\nBerikut informasi akun Vesperon yang terdaftar:\n\nNama: " + std::string(name) +
                     "\nEmail login: " + std::string(to) +
                     "\n\nJika kamu juga lupa password, gunakan menu Lupa Password di halaman login.\n";
  return {std::string(to), "Informasi Akun Vesperon", std::move(body)};
}

// The one hour is plain text here and has to change together with the lifetime the link is given.
MailMessage password_reset_mail(std::string_view to, std::string_view reset_link) {
  std::string body = "Halo,\n\nKlik link berikut untuk membuat password baru Vesperon:\n\n" + std::string(reset_link) +
                     "\n\nLink ini berlaku 1 jam. Abaikan email ini jika kamu tidak meminta reset password.\n";
  return {std::string(to), "Reset Password Vesperon", std::move(body)};
}

std::string masked_email(std::string_view email) {
  const auto at = email.find('@');
  // Only a text with something on both sides of the first "@" is masked. An empty one becomes "-"
  // and any other comes back unchanged.
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return email.empty() ? "-" : std::string(email);
  const std::string_view name = email.substr(0, at);
  const std::size_t kept = name.size() > 2 ? 2 : 1;
  const std::size_t hidden = std::max<std::size_t>(name.size() - kept, 2);
  return std::string(name.substr(0, kept)) + std::string(hidden, '*') + std::string(email.substr(at));
}

}  // namespace vesperon::controllers
