#pragma once
// The account e-mails: plain-text, single-part messages sent by SMTP through libcurl (20 s
// time-out, STARTTLS when asked, login with the configured account).
//
// Errors: send_mail throws MailError for every network, TLS and SMTP failure; nothing is retried.
// Threads: no shared state; each call opens its own connection on the caller's thread.
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace vesperon::controllers {

class MailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MailMessage {
  std::string to;
  std::string subject;
  std::string body;
};

// Mail counts as configured only with a server, a user name, a password and a sender.
bool mail_configured(const config::Config& config);

// Sends one message when mail is configured; false (nothing sent) when it is not. The server's
// certificate is checked against the system's CAs, or against the file named by
// VESPERON_MAIL_CA_FILE when that is set (a private CA: self-hosted relays and the tests).
bool send_mail(const config::Config& config, const MailMessage& message);

// The whole RFC 5322 message as sent (headers, blank line, CRLF-terminated body lines).
std::string mail_text(std::string_view from, const MailMessage& message);

MailMessage account_reminder_mail(std::string_view to, std::string_view name);
MailMessage password_reset_mail(std::string_view to, std::string_view reset_link);

// "ab*****@example.org": the account reminder's hint of an address.
std::string masked_email(std::string_view email);

}  // namespace vesperon::controllers
