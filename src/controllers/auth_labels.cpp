/*
 * Turns one fixed table of texts into the template values of the sign-in pages. page_labels walks
 * the whole table on every call, picks one of the two texts in each row and returns a new JSON
 * object, so callers share nothing and may change what they get. A new label needs only a new row
 * here and its "label_" name in a template.
 */
#include "controllers/auth_labels.hpp"

#include <string>

namespace vesperon::controllers::auth {
namespace {

struct AuthLabel {
  // Views are enough because the rows are built from string literals, which live as long as the
  // program.
  std::string_view key;
  std::string_view id;
  std::string_view en;
};

// Keys must stay unique: a second row with the same key would replace the first in the result. The
// two language_switch rows name the other language on purpose: with "id" chosen they give
// "English" and "en", the language to change to.
constexpr AuthLabel LABELS[] = {
    {"login_title", "Masuk", "Sign in"},
    {"login_intro", "Masuk ke akun operator Vesperon.", "Sign in to your Vesperon operator account."},
    {"email", "Email", "Email"},
    {"password", "Password", "Password"},
    {"remember", "Ingat saya di perangkat ini", "Remember me on this device"},
    {"login_button", "Masuk", "Sign in"},
    {"forgot_link", "Lupa akun atau password?", "Forgot your account or password?"},
    {"register_link", "Belum punya akun? Daftar", "No account yet? Register"},
    {"login_link", "Sudah punya akun? Masuk", "Already have an account? Sign in"},
    {"register_title", "Daftar Akun", "Create an account"},
    {"register_first_run", "Buat akun operator pertama untuk perangkat ini.",
     "Create the first operator account for this device."},
    {"name", "Nama", "Name"},
    {"confirm_password", "Konfirmasi password", "Confirm password"},
    {"password_hint", "Minimal 6 karakter.", "At least 6 characters."},
    {"register_button", "Daftar", "Register"},
    {"forgot_title", "Lupa Akun atau Password", "Forgotten account or password"},
    {"forgot_intro", "Masukkan email atau nama akun. Kami akan mengirim petunjuk ke email terdaftar.",
     "Enter the account's e-mail or name. We will send instructions to its registered e-mail."},
    {"identifier", "Email atau nama akun", "E-mail or account name"},
    {"action_password", "Saya lupa password", "I forgot my password"},
    {"action_account", "Saya lupa email login", "I forgot my login e-mail"},
    {"forgot_button", "Kirim", "Send"},
    {"back_to_login", "Kembali ke halaman masuk", "Back to sign-in"},
    {"reset_title", "Buat Password Baru", "Choose a new password"},
    {"new_password", "Password baru", "New password"},
    {"reset_button", "Simpan password", "Save password"},
    {"show_password", "Tampilkan", "Show"},
    {"hide_password", "Sembunyikan", "Hide"},
    {"working", "Memproses…", "Working…"},
    {"language_switch", "English", "Bahasa Indonesia"},
    {"language_switch_code", "en", "id"},
};

}  // namespace

// Only the exact text "en" selects English; "EN", "en-US" and an empty text all give Indonesian.
util::Json page_labels(std::string_view language) {
  const bool english = language == "en";
  util::Json labels = util::Json::object();
  for (const AuthLabel& label : LABELS) labels["label_" + std::string(label.key)] = std::string(english ? label.en : label.id);
  return labels;
}

}  // namespace vesperon::controllers::auth
