/*
 * Turns a message key and a language code into display text, with Indonesian as the base that
 * everything falls back to. A request picks a label table by language, finds the key's position
 * through one index built from the Indonesian table, and reads the text at that position.
 * Placeholders are then filled in when the caller passes values. The tables are constant and the
 * index is built once on first use, so there is no setup call. An unknown language or key is not
 * an error: the first yields Indonesian text, the second the key itself.
 */
#include "i18n/translations.hpp"

#include <unordered_map>

namespace vesperon::i18n {
namespace {

// Both tables are declared with this size, so adding a label means raising it and adding a row to
// each. A table with too many rows does not compile; one with too few does, and its last rows are
// then value-initialised labels without a key or text of their own.
constexpr size_t KEY_COUNT = 142;

// Indonesian, the fallback language.
constexpr std::array<Label, KEY_COUNT> INDONESIAN = {{
    {"app_tagline", "Presentasi Ibadah"},
    {"modern_worship_presentation", "Presentasi Ibadah Modern"},
    {"home", "Beranda"},
    {"playlist", "Daftar Putar"},
    {"playlists", "Daftar Putar"},
    {"song", "Lagu"},
    {"songs", "Lagu"},
    {"song_library", "Pustaka Lagu"},
    {"bible", "Alkitab"},
    {"media", "Media"},
    {"announcements", "Pengumuman"},
    {"settings", "Pengaturan"},
    {"profile", "Profil"},
    {"logout", "Keluar"},
    {"timer", "Pengatur Waktu"},
    {"remote", "Kendali Jarak Jauh"},
    {"keyboard_shortcuts", "Pintasan Keyboard"},
    {"dashboard", "Dasbor"},
    {"current_slide", "Slide Saat Ini"},
    {"next_slide", "Slide Berikutnya"},
    {"no_slide_displayed", "Tidak ada slide yang ditampilkan"},
    {"previous", "Sebelumnya"},
    {"next", "Berikutnya"},
    {"blank", "Kosong"},
    {"black", "Hitam"},
    {"song_information", "Informasi Lagu"},
    {"title", "Judul"},
    {"artist", "Artis"},
    {"key", "Nada Dasar"},
    {"tempo", "Tempo"},
    {"time_signature", "Birama"},
    {"category", "Kategori"},
    {"notes", "Catatan"},
    {"quick_settings", "Pengaturan Cepat"},
    {"font", "Jenis Huruf"},
    {"theme_color", "Warna Tema"},
    {"language", "Bahasa"},
    {"timezone", "Zona Waktu"},
    {"worship_order", "Urutan Ibadah"},
    {"empty_playlist", "Daftar putar kosong"},
    {"no_songs", "Belum ada lagu"},
    {"search_song", "Cari lagu..."},
    {"add_to_playlist", "Tambah ke Daftar Putar"},
    {"favorite", "Favorit"},
    {"total", "Total"},
    {"add_song", "Tambah Lagu"},
    {"import", "Impor"},
    {"import_songs", "Impor Lagu"},
    {"json_song_file", "Berkas Lagu JSON"},
    {"json_song_file_hint", "Mendukung format album {\"songs\": [...]} atau daftar lagu JSON."},
    {"skip_duplicate_songs", "Lewati lagu yang sudah ada"},
    {"all_categories", "Semua Kategori"},
    {"actions", "Aksi"},
    {"detail", "Detail"},
    {"create_new_playlist", "Buat Daftar Putar Baru"},
    {"worship_playlist", "Daftar Putar Ibadah"},
    {"playlist_description", "Susun urutan lagu untuk setiap ibadah"},
    {"item", "item"},
    {"view", "Lihat"},
    {"edit", "Ubah"},
    {"no_playlist_yet", "Belum ada daftar putar"},
    {"create_playlist_hint", "Buat daftar putar pertama untuk menyusun lagu ibadah Anda."},
    {"create_first_playlist", "Buat Daftar Putar Pertama"},
    {"confirm_delete_playlist", "Yakin ingin menghapus daftar putar ini?"},
    {"playlist_deleted", "Daftar putar berhasil dihapus"},
    {"error_occurred", "Terjadi kesalahan"},
    {"manage_workspace_settings", "Kelola pengaturan {name}"},
    {"general", "Umum"},
    {"appearance", "Tampilan"},
    {"users", "Pengguna"},
    {"backup", "Cadangan"},
    {"general_settings", "Pengaturan Umum"},
    {"church_name", "Nama Gereja"},
    {"email", "Email"},
    {"church_name_required", "Nama wajib diisi"},
    {"church_name_taken", "Nama sudah digunakan"},
    {"save_changes", "Simpan Perubahan"},
    {"appearance_settings", "Pengaturan Tampilan"},
    {"main_theme_color", "Warna Tema Utama"},
    {"church_logo", "Logo Gereja"},
    {"image_format_hint", "Format: PNG, JPG, GIF (Max 5MB)"},
    {"user_management", "Manajemen Pengguna"},
    {"add_user", "Tambah Pengguna"},
    {"name", "Nama"},
    {"role", "Peran"},
    {"status", "Status"},
    {"active", "Aktif"},
    {"backup_export", "Cadangan & Ekspor"},
    {"backup_data", "Cadangkan Data"},
    {"backup_data_hint", "Simpan seluruh isi Pustaka ke dalam satu berkas cadangan."},
    {"create_backup", "Buat Cadangan"},
    {"restore_data", "Pulihkan Data"},
    {"restore_data_hint", "Pulihkan atau gabungkan data dari berkas cadangan."},
    {"restore", "Pulihkan"},
    {"settings_saved", "Pengaturan berhasil disimpan"},
    {"back", "Kembali"},
    {"playlist_name", "Nama Daftar Putar"},
    {"playlist_name_example", "Contoh: Ibadah Minggu Pagi"},
    {"playlist_name_hint", "Gunakan nama yang mudah dikenali."},
    {"template_optional", "Templat (opsional)"},
    {"empty_playlist_template", "Daftar Putar Kosong"},
    {"start_from_scratch", "Mulai dari awal"},
    {"standard_template", "Templat Standar"},
    {"standard_template_hint", "Pembuka, Pujian, Persembahan, Firman, Penutup"},
    {"create_playlist", "Buat Daftar Putar"},
    {"cancel", "Batal"},
    {"tips", "Tips"},
    {"available_song_library", "Pustaka Lagu Tersedia"},
    {"song_order", "Urutan Lagu"},
    {"playlist_still_empty", "Daftar putar masih kosong"},
    {"add_song_from_right", "Tambahkan lagu dari daftar di sebelah kanan"},
    {"save_order", "Simpan Urutan"},
    {"clear", "Kosongkan"},
    {"confirm_clear_playlist", "Yakin ingin mengosongkan daftar putar ini?"},
    {"presenter_view", "Tampilan Presenter"},
    {"presenter_control_hint", "Gunakan tombol panah atau spasi untuk berpindah slide."},
    {"navigation", "Navigasi"},
    {"previous_slide", "Slide Sebelumnya"},
    {"slide_information", "Informasi Slide"},
    {"of", "dari"},
    {"lyrics", "Lirik"},
    {"lyrics_unavailable", "Lirik tidak tersedia"},
    {"advanced_information", "Informasi Lanjutan"},
    {"added", "Ditambahkan"},
    {"add_to_favorites", "Tambah ke Favorit"},
    {"remove_from_favorites", "Hapus dari Favorit"},
    {"delete", "Hapus"},
    {"song_list", "Daftar Lagu"},
    {"effective_playlist_tips", "Tips Daftar Putar yang Efektif"},
    {"tip_descriptive_name", "Beri nama yang jelas, misalnya tanggal dan jenis ibadah."},
    {"tip_worship_flow", "Susun lagu mengikuti alur ibadah."},
    {"tip_song_transitions", "Perhatikan nada dasar dan tempo di antara lagu."},
    {"tip_backup_song", "Siapkan satu lagu cadangan."},
    {"tip_reuse_playlist", "Simpan dan gunakan kembali daftar putar untuk ibadah serupa."},
    {"common_worship_structure", "Struktur Ibadah Umum"},
    {"structure_opening", "Pembuka (Lagu pembuka)"},
    {"structure_praise", "Pujian (2-3 lagu)"},
    {"structure_offering", "Persembahan"},
    {"structure_word", "Firman (Bacaan Alkitab)"},
    {"structure_response", "Tanggapan (Lagu)"},
    {"structure_closing_prayer", "Doa Penutup"},
    {"structure_closing", "Penutup (Lagu penutup)"},
}};

// Rows must stand in the same order as in the Indonesian table, because a position found there is
// used here unchanged: "bible" is at position 8 in both. A row out of place shows up as Indonesian
// text on an English page, not as an error. Placeholders such as {name} must keep their spelling,
// since callers supply values by that name whatever the language.
constexpr std::array<Label, KEY_COUNT> ENGLISH = {{
    {"app_tagline", "Worship Presentation"},
    {"modern_worship_presentation", "Modern Worship Presentation"},
    {"home", "Home"},
    {"playlist", "Playlist"},
    {"playlists", "Playlists"},
    {"song", "Song"},
    {"songs", "Songs"},
    {"song_library", "Song Library"},
    {"bible", "Bible"},
    {"media", "Media"},
    {"announcements", "Announcements"},
    {"settings", "Settings"},
    {"profile", "Profile"},
    {"logout", "Log Out"},
    {"timer", "Timer"},
    {"remote", "Remote Control"},
    {"keyboard_shortcuts", "Keyboard Shortcuts"},
    {"dashboard", "Dashboard"},
    {"current_slide", "Current Slide"},
    {"next_slide", "Next Slide"},
    {"no_slide_displayed", "No slide displayed"},
    {"previous", "Previous"},
    {"next", "Next"},
    {"blank", "Blank"},
    {"black", "Black"},
    {"song_information", "Song Information"},
    {"title", "Title"},
    {"artist", "Artist"},
    {"key", "Key"},
    {"tempo", "Tempo"},
    {"time_signature", "Time Signature"},
    {"category", "Category"},
    {"notes", "Notes"},
    {"quick_settings", "Quick Settings"},
    {"font", "Font"},
    {"theme_color", "Theme Color"},
    {"language", "Language"},
    {"timezone", "Time Zone"},
    {"worship_order", "Worship Order"},
    {"empty_playlist", "Empty playlist"},
    {"no_songs", "No songs yet"},
    {"search_song", "Search songs..."},
    {"add_to_playlist", "Add to Playlist"},
    {"favorite", "Favorite"},
    {"total", "Total"},
    {"add_song", "Add Song"},
    {"import", "Import"},
    {"import_songs", "Import Songs"},
    {"json_song_file", "JSON Song File"},
    {"json_song_file_hint", "Supports album format {\"songs\": [...]} or a JSON song list."},
    {"skip_duplicate_songs", "Skip duplicate songs"},
    {"all_categories", "All Categories"},
    {"actions", "Actions"},
    {"detail", "Details"},
    {"create_new_playlist", "Create New Playlist"},
    {"worship_playlist", "Worship Playlist"},
    {"playlist_description", "Arrange the songs for every service"},
    {"item", "items"},
    {"view", "View"},
    {"edit", "Edit"},
    {"no_playlist_yet", "No playlists yet"},
    {"create_playlist_hint", "Create your first playlist to arrange the songs of your service."},
    {"create_first_playlist", "Create First Playlist"},
    {"confirm_delete_playlist", "Are you sure you want to delete this playlist?"},
    {"playlist_deleted", "Playlist deleted successfully"},
    {"error_occurred", "Something went wrong"},
    {"manage_workspace_settings", "Manage {name} settings"},
    {"general", "General"},
    {"appearance", "Appearance"},
    {"users", "Users"},
    {"backup", "Backup"},
    {"general_settings", "General Settings"},
    {"church_name", "Church Name"},
    {"email", "Email"},
    {"church_name_required", "Name is required"},
    {"church_name_taken", "Name is already used"},
    {"save_changes", "Save Changes"},
    {"appearance_settings", "Appearance Settings"},
    {"main_theme_color", "Main Theme Color"},
    {"church_logo", "Church Logo"},
    {"image_format_hint", "Format: PNG, JPG, GIF (Max 5MB)"},
    {"user_management", "User Management"},
    {"add_user", "Add User"},
    {"name", "Name"},
    {"role", "Role"},
    {"status", "Status"},
    {"active", "Active"},
    {"backup_export", "Backup & Export"},
    {"backup_data", "Back Up Data"},
    {"backup_data_hint", "Save the whole Library into one backup file."},
    {"create_backup", "Create Backup"},
    {"restore_data", "Restore Data"},
    {"restore_data_hint", "Restore or merge data from a backup file."},
    {"restore", "Restore"},
    {"settings_saved", "Settings saved successfully"},
    {"back", "Back"},
    {"playlist_name", "Playlist Name"},
    {"playlist_name_example", "Example: Sunday Morning Service"},
    {"playlist_name_hint", "Use a name that is easy to recognise."},
    {"template_optional", "Template (optional)"},
    {"empty_playlist_template", "Empty Playlist"},
    {"start_from_scratch", "Start from scratch"},
    {"standard_template", "Standard Template"},
    {"standard_template_hint", "Opening, Praise, Offering, Word, Closing"},
    {"create_playlist", "Create Playlist"},
    {"cancel", "Cancel"},
    {"tips", "Tips"},
    {"available_song_library", "Available Song Library"},
    {"song_order", "Song Order"},
    {"playlist_still_empty", "The playlist is still empty"},
    {"add_song_from_right", "Add songs from the list on the right"},
    {"save_order", "Save Order"},
    {"clear", "Clear"},
    {"confirm_clear_playlist", "Are you sure you want to empty this playlist?"},
    {"presenter_view", "Presenter View"},
    {"presenter_control_hint", "Use the arrow keys or the space bar to change slides."},
    {"navigation", "Navigation"},
    {"previous_slide", "Previous Slide"},
    {"slide_information", "Slide Information"},
    {"of", "of"},
    {"lyrics", "Lyrics"},
    {"lyrics_unavailable", "Lyrics unavailable"},
    {"advanced_information", "Advanced Information"},
    {"added", "Added"},
    {"add_to_favorites", "Add to Favorites"},
    {"remove_from_favorites", "Remove from Favorites"},
    {"delete", "Delete"},
    {"song_list", "Song List"},
    {"effective_playlist_tips", "Tips for an Effective Playlist"},
    {"tip_descriptive_name", "Give it a clear name, such as the date and the kind of service."},
    {"tip_worship_flow", "Order the songs to follow the flow of the service."},
    {"tip_song_transitions", "Mind the keys and tempos from one song to the next."},
    {"tip_backup_song", "Keep one spare song ready."},
    {"tip_reuse_playlist", "Keep playlists and reuse them for similar services."},
    {"common_worship_structure", "Common Worship Structure"},
    {"structure_opening", "Opening (Opening song)"},
    {"structure_praise", "Praise (2-3 songs)"},
    {"structure_offering", "Offering"},
    {"structure_word", "Word (Bible reading)"},
    {"structure_response", "Response (Song)"},
    {"structure_closing_prayer", "Closing Prayer"},
    {"structure_closing", "Closing (Closing song)"},
}};

// Key -> position; the same for every language because the tables share their order.
const std::unordered_map<std::string_view, size_t>& key_index() {
  // A function-local static is initialised on the first call, and the language guarantees that
  // this happens once even when several threads arrive together.
  static const std::unordered_map<std::string_view, size_t> index = [] {
    std::unordered_map<std::string_view, size_t> built;
    // emplace keeps the first entry for a key. If a key were listed twice, the second row's text
    // would never be found. The map's keys are views of the constant table's text, which lives as
    // long as the program, so nothing is copied and no view can dangle.
    for (size_t i = 0; i < INDONESIAN.size(); ++i) built.emplace(INDONESIAN[i].key, i);
    return built;
  }();
  // The map is not changed after it is built, so concurrent callers can read it through this
  // reference without a lock.
  return index;
}

// Codes are compared exactly, with no case folding and no region handling: "en" finds the English
// table, while "EN" and "en-US" fall through to Indonesian. The span returned is only a view, so
// the caller owns nothing.
std::span<const Label> table_for(std::string_view language) {
  for (const LanguageTable& table : TRANSLATIONS) {
    if (table.language == language) return table.labels;
  }
  return INDONESIAN;
}

// The result is a view either of a table's text or of the caller's own key, so it must not outlive
// the key passed in. Both callers copy it into a std::string at once.
std::string_view lookup(std::string_view key, std::span<const Label> labels) {
  const auto& index = key_index();
  const auto found = index.find(key);
  // An unknown key is shown as it is: "no_such_label" comes back as "no_such_label", which makes a
  // missing label visible on the page while the page still renders.
  if (found == index.end()) return key;
  // The tables share their keys; should one ever differ, the Indonesian text stands in.
  if (found->second < labels.size() && labels[found->second].key == key) return labels[found->second].text;
  // This position needs no range check, because the index was built from this very table.
  return INDONESIAN[found->second].text;
}

// "{name}" from values, "{{" and "}}" as single braces; anything else stays as written so that a page
// never fails over a label.
std::string fill(std::string_view text, const Values& values) {
  // One pass from left to right, in which inserted values are not scanned again, so a value that
  // contains braces appears literally. With name = "Choir", "Manage {name} settings" reaches the
  // opening brace at 7 and the closing one at 12, looks up the 4 characters from 8, appends
  // "Choir" and goes on at 13.
  std::string result;
  // Only a first guess at the size; long values make the string grow past it.
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Tested before placeholders, so that "{{name}}" gives "{name}" and does not start a lookup at
    // the first brace. The bounds test comes before text[i + 1] is read, so a brace that ends the
    // text is handled as a single one.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      result += c;
      i += 2;
      continue;
    }
    if (c == '{') {
      // The nearest closing brace ends the name; there is no nesting. In "{a {b}" the first name
      // tried is "a {b".
      const size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        // The name is taken without trimming, so spaces inside the braces belong to it.
        const auto value = values.find(text.substr(i + 1, close - i - 1));
        if (value != values.end()) {
          result += value->second;
          i = close + 1;
          continue;
        }
      }
    }
    // Ordinary characters end up here, and so do a lone closing brace, an opening brace without a
    // partner and one whose name has no value. Just one character is consumed, so the scan resumes
    // right after the brace: in "{a {b}" the inner {b} can still be filled. This is also how the
    // {"songs": [...]} sample in the import hint survives unchanged.
    result += c;
    ++i;
  }
  return result;
}

}  // namespace

// The codes here are the ones a language is matched against. Another language needs its own table
// in the shared key order, a row here and a larger array size, which the declaration must match.
const std::array<LanguageTable, 2> TRANSLATIONS = {{
    {"id", INDONESIAN},
    {"en", ENGLISH},
}};

// An unknown key follows the same path as a found text, so it too goes through fill when values
// are given.
std::string translate(std::string_view key, std::string_view language, const Values& values) {
  const std::string_view text = lookup(key, table_for(language));
  // Without values the text is returned exactly as stored: a placeholder stays visible and doubled
  // braces stay doubled, since fill is what collapses them.
  if (values.empty()) return std::string(text);
  return fill(text, values);
}

// The language is moved into the returned function, which therefore does not depend on the
// caller's string. The code is not checked here; each call looks the table up again, and an
// unknown one gives Indonesian.
Translator translator_for(std::string language) {
  return [language = std::move(language)](std::string_view key, const Values& values) {
    return translate(key, language, values);
  };
}

// Returns owned key and text pairs in the order of the Indonesian table, for example "app_tagline"
// with "Worship Presentation" first for "en". Texts are not passed through fill, so {name} is
// still in them for the receiver to replace.
std::vector<std::pair<std::string, std::string>> labels_for(std::string_view language) {
  // Resolved once before the loop, so the language is not searched for again with each label.
  const std::span<const Label> labels = table_for(language);
  std::vector<std::pair<std::string, std::string>> result;
  result.reserve(INDONESIAN.size());
  for (const Label& label : INDONESIAN) result.emplace_back(label.key, lookup(label.key, labels));
  return result;
}

}  // namespace vesperon::i18n
