// Labels of the settings page, in Indonesian (default) and English.
import { readContext } from '../../lib/context';

const LABELS: Record<string, { id: string; en: string }> = {
  title: { id: 'Pengaturan', en: 'Settings' },
  appearance: { id: 'Tampilan', en: 'Appearance' },
  theme: { id: 'Mode tampilan', en: 'Theme' },
  theme_dark: { id: 'Gelap', en: 'Dark' },
  theme_light: { id: 'Terang', en: 'Light' },
  theme_system: { id: 'Ikuti sistem', en: 'Follow system' },
  font: { id: 'Font', en: 'Font' },
  primary_color: { id: 'Warna tema utama', en: 'Main theme colour' },
  language_zone: { id: 'Bahasa dan zona waktu', en: 'Language and time zone' },
  timezone: { id: 'Zona waktu', en: 'Time zone' },
  workspace: { id: 'Ruang kerja', en: 'Workspace' },
  workspace_name: { id: 'Nama gereja / ruang kerja', en: 'Church / workspace name' },
  logo: { id: 'Logo', en: 'Logo' },
  no_logo: { id: 'Belum ada logo.', en: 'No logo yet.' },
  logo_hint: { id: 'Format: PNG, JPG, GIF (Maks 5MB)', en: 'Format: PNG, JPG, GIF (Max 5MB)' },
  save: { id: 'Simpan perubahan', en: 'Save changes' },
  saving: { id: 'Menyimpan…', en: 'Saving…' },
  library: { id: 'Folder Data Vesperon', en: 'Vesperon data folder' },
  library_hint: {
    id: 'Lagu, playlist, Alkitab dan media disimpan di folder ini. Memindahkan Library menyalin semua isinya ke folder baru.',
    en: 'Songs, playlists, Bibles and media live in this folder. Moving the Library takes all of it to the new folder.',
  },
  pick_folder: { id: 'Pilih folder…', en: 'Choose folder…' },
  move: { id: 'Pindahkan Library', en: 'Move Library' },
  moving: { id: 'Memindahkan Library…', en: 'Moving the Library…' },
  active_folder: { id: 'Library aktif', en: 'Active Library' },
  backup: { id: 'Backup & Pemulihan', en: 'Backup & restore' },
  remote_control: { id: 'Kendali jarak jauh', en: 'Remote control' },
  remote_control_hint: {
    id: 'Tombol, stream deck dan program lain mengendalikan tayangan dengan kunci API; kunci, kode QR dan contohnya ada di halaman API.',
    en: 'Buttons, stream decks and other programs drive the show with an API key; the key, its QR code and examples are on the API page.',
  },
  remote_control_open: { id: 'Buka halaman API', en: 'Open the API page' },
  backup_coming: {
    id: 'Segera hadir: backup, analisis dan pemulihan arsip Vesperon.',
    en: 'Coming soon: backup, analysis and restore of Vesperon archives.',
  },
  failed: { id: 'Terjadi kesalahan', en: 'Something went wrong' },
};

let language: 'id' | 'en' | null = null;

export function settingLabel(key: string): string {
  if (!language) language = readContext().active_language === 'en' ? 'en' : 'id';
  const entry = LABELS[key];
  return entry ? entry[language] : key;
}
