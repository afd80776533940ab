#include "controllers/auth_mail.hpp"

#include <gtest/gtest.h>

namespace vesperon::controllers {
namespace {

TEST(MaskedEmail, KeepsOneOrTwoCharactersOfTheNameAndAtLeastTwoStars) {
  struct Case {
    const char* email;
    const char* masked;
  };
  for (const Case& c : {Case{"a@x.org", "a**@x.org"}, Case{"ab@x.org", "a**@x.org"}, Case{"abcd@x.org", "ab**@x.org"},
                        Case{"abcdefg@x.org", "ab*****@x.org"}, Case{"@x.org", "@x.org"}, Case{"abc@", "abc@"},
                        Case{"plain", "plain"}, Case{"", "-"}}) {
    EXPECT_EQ(masked_email(c.email), c.masked) << c.email;
  }
}

TEST(MailText, IsOnePlainTextPartWithCrlfLinesAndNoHeaderInjection) {
  const MailMessage reset = password_reset_mail("ana@example.org\r\nBcc: evil@example.org", "https://v.example/auth/reset-password/T");
  const std::string text = mail_text("Vesperon <noreply@example.org>", reset);
  EXPECT_NE(text.find("\r\nSubject: Reset Password Vesperon\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos) << text;
  EXPECT_NE(text.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\n\r\nHalo,\r\n\r\nKlik link berikut untuk membuat password baru Vesperon:\r\n\r\n"
                      "https://v.example/auth/reset-password/T\r\n\r\nLink ini berlaku 1 jam. Abaikan email ini jika "
                      "kamu tidak meminta reset password.\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("multipart"), std::string::npos);
}

TEST(MailConfigured, NeedsServerUserPasswordAndSender) {
  config::Config config;
  config.MAIL_SERVER = "smtp.example.org";
  config.MAIL_USERNAME = "u";
  config.MAIL_PASSWORD = "p";
  config.MAIL_DEFAULT_SENDER = "s@example.org";
  EXPECT_TRUE(mail_configured(config));
  for (std::string config::Config::*field : {&config::Config::MAIL_SERVER, &config::Config::MAIL_USERNAME,
                                             &config::Config::MAIL_PASSWORD, &config::Config::MAIL_DEFAULT_SENDER}) {
    config::Config missing = config;
    missing.*field = "";
    EXPECT_FALSE(mail_configured(missing));
    EXPECT_FALSE(send_mail(missing, account_reminder_mail("a@example.org", "Ana")));
  }
}

}  // namespace
}  // namespace vesperon::controllers
