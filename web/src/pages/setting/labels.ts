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
  backup_hint: {
    id: 'Satu arsip .vpak berisi lagu, playlist, Alkitab, media, file pengaturan dan database. Arsip disimpan di folder "backups" Library.',
    en: 'One .vpak archive holds the songs, playlists, Bibles, media, settings files and the database. Archives are kept in the Library\'s "backups" folder.',
  },
  group_application: { id: 'Data aplikasi (lagu, playlist, Alkitab, database)', en: 'Application data (songs, playlists, Bibles, database)' },
  group_images: { id: 'Gambar, logo dan latar', en: 'Images, logos and backgrounds' },
  group_videos: { id: 'Video', en: 'Videos' },
  include_images: { id: 'Sertakan gambar', en: 'Include images' },
  include_videos: { id: 'Sertakan video', en: 'Include videos' },
  estimate_total: { id: 'Perkiraan ukuran', en: 'Estimated size' },
  estimating: { id: 'Menghitung ukuran…', en: 'Working out the size…' },
  create_backup: { id: 'Buat backup', en: 'Create backup' },
  backup_created: { id: 'Backup dibuat', en: 'Backup created' },
  download: { id: 'Unduh', en: 'Download' },
  archives: { id: 'Arsip di folder backups', en: 'Archives in the backups folder' },
  no_archives: { id: 'Belum ada arsip.', en: 'No archives yet.' },
  archive_name: { id: 'Nama', en: 'Name' },
  archive_date: { id: 'Tanggal', en: 'Date' },
  archive_size: { id: 'Ukuran', en: 'Size' },
  analyze: { id: 'Analisis', en: 'Analyse' },
  analyze_file: { id: 'Analisis arsip dari komputer', en: 'Analyse an archive from this computer' },
  analyzing: { id: 'Menganalisis arsip…', en: 'Analysing the archive…' },
  analysis_of: { id: 'Hasil analisis', en: 'Analysis of' },
  analysis_hint: {
    id: 'Belum ada yang diubah. Gabungkan hanya menambah yang belum ada; Ganti menukar seluruh isi Library dengan arsip.',
    en: 'Nothing has changed yet. Merge only adds what is missing; Replace swaps the whole Library for the archive.',
  },
  archive_made: { id: 'Arsip dibuat', en: 'Archive made' },
  category: { id: 'Kategori', en: 'Category' },
  cat_songs: { id: 'Lagu', en: 'Songs' },
  cat_playlists: { id: 'Playlist', en: 'Playlists' },
  cat_media: { id: 'Media', en: 'Media' },
  cat_application: { id: 'Alkitab dan pengaturan', en: 'Bibles and settings' },
  count_new: { id: 'Baru', en: 'New' },
  count_conflicts: { id: 'Bentrok', en: 'Conflicts' },
  count_unchanged: { id: 'Sama persis (tidak berubah)', en: 'Identical (unchanged)' },
  total: { id: 'Jumlah', en: 'Total' },
  merge: { id: 'Gabungkan ke Library', en: 'Merge into the Library' },
  replace: { id: 'Ganti seluruh Library', en: 'Replace the whole Library' },
  confirm_merge_title: { id: 'Gabungkan arsip ini?', en: 'Merge this archive?' },
  confirm_replace_title: { id: 'Ganti Library dengan arsip ini?', en: 'Replace the Library with this archive?' },
  confirm_merge_text: {
    id: 'Lagu dan file yang belum ada ditambahkan; yang sudah ada tidak ditimpa.',
    en: 'Songs and files the Library lacks are added; nothing that exists is overwritten.',
  },
  confirm_replace_text: {
    id: 'Lagu, playlist, Alkitab, media, pengaturan dan database Library diganti dengan isi arsip.',
    en: 'The Library\'s songs, playlists, Bibles, media, settings and database are replaced by the archive\'s.',
  },
  confirm_safety: { id: 'Sebelumnya Vesperon menyimpan Library sekarang sebagai arsip pengaman', en: 'First Vesperon saves the current Library as the safety archive' },
  confirm_safety_where: {
    id: 'di folder backups (nama pastinya dibuat saat arsip ditulis).',
    en: 'in the backups folder (its exact name is made when it is written).',
  },
  confirm_go: { id: 'Ya, lanjutkan', en: 'Yes, go ahead' },
  cancel: { id: 'Batal', en: 'Cancel' },
  restart_required: {
    id: 'Mulai ulang Vesperon sekarang untuk menyelesaikan pemulihan.',
    en: 'Restart Vesperon now to finish the restore.',
  },
  safety_saved: { id: 'Arsip pengaman', en: 'Safety archive' },
  phase_queued: { id: 'Menunggu…', en: 'Waiting…' },
  phase_snapshot: { id: 'Menyalin database…', en: 'Copying the database…' },
  phase_hashing: { id: 'Memeriksa file…', en: 'Checking files…' },
  phase_writing: { id: 'Menulis arsip…', en: 'Writing the archive…' },
  phase_verifying: { id: 'Memverifikasi arsip…', en: 'Verifying the archive…' },
  phase_safety: { id: 'Membuat arsip pengaman…', en: 'Making the safety archive…' },
  phase_extracting: { id: 'Membuka arsip…', en: 'Unpacking the archive…' },
  phase_analyzing: { id: 'Membandingkan…', en: 'Comparing…' },
  phase_merging: { id: 'Menggabungkan…', en: 'Merging…' },
  phase_swapping: { id: 'Menukar isi Library…', en: 'Swapping the Library…' },
  phase_done: { id: 'Selesai', en: 'Done' },
  failed: { id: 'Terjadi kesalahan', en: 'Something went wrong' },
};

let language: 'id' | 'en' | null = null;

export function settingLanguage(): 'id' | 'en' {
  if (!language) language = readContext().active_language === 'en' ? 'en' : 'id';
  return language;
}

export function settingLabel(key: string): string {
  const entry = LABELS[key];
  return entry ? entry[settingLanguage()] : key;
}
