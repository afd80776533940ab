// Page labels. The template writes the labels of the translation table into data-l-<key>
// attributes of the mount element (rendered through `_` in the user's language); labels the table
// does not have come from the small table below, in the active language, Indonesian otherwise.
import { appRoot, readContext } from './context';

const OWN: Record<string, { id: string; en: string }> = {
  current_slide: { id: 'Slide Saat Ini', en: 'Current Slide' },
  next_slide: { id: 'Slide Berikutnya', en: 'Next Slide' },
  no_slide_displayed: { id: 'Tidak ada slide ditampilkan', en: 'No slide displayed' },
  previous: { id: 'Sebelumnya', en: 'Previous' },
  next: { id: 'Berikutnya', en: 'Next' },
  blank: { id: 'Kosong', en: 'Blank' },
  black: { id: 'Hitam', en: 'Black' },
  clear: { id: 'Bersihkan', en: 'Clear' },
  worship_order: { id: 'Urutan Ibadah', en: 'Worship Order' },
  search_song: { id: 'Cari lagu...', en: 'Search songs...' },
  no_songs: { id: 'Belum ada lagu', en: 'No songs yet' },
  all_categories: { id: 'Semua Kategori', en: 'All Categories' },
  song_library: { id: 'Perpustakaan Lagu', en: 'Song Library' },
  presentations: { id: 'Presentasi', en: 'Presentations' },
  scripture: { id: 'Alkitab', en: 'Scripture' },
  empty_playlist: { id: 'Playlist kosong', en: 'Empty playlist' },
  playlist: { id: 'Playlist', en: 'Playlist' },
  remote: { id: 'Remote', en: 'Remote' },
  timer: { id: 'Timer', en: 'Timer' },
  keyboard_shortcuts: { id: 'Pintasan Keyboard', en: 'Keyboard Shortcuts' },
  presenter_view: { id: 'Tampilan Presenter', en: 'Presenter View' },
  lyrics: { id: 'Lirik', en: 'Lyrics' },
  settings: { id: 'Pengaturan', en: 'Settings' },
  logo: { id: 'Logo', en: 'Logo' },
  all_collections: { id: 'Semua Koleksi', en: 'All Collections' },
  choose_playlist: { id: 'Pilih jadwal ibadah', en: 'Choose a worship order' },
  preview: { id: 'Pratinjau', en: 'Preview' },
  live: { id: 'Tayang', en: 'Live' },
  outputs: { id: 'Output', en: 'Outputs' },
  background: { id: 'Latar', en: 'Background' },
  no_background: { id: 'Tanpa latar', en: 'No background' },
  overlays: { id: 'Overlay', en: 'Overlays' },
  cameras: { id: 'Kamera', en: 'Cameras' },
  camera_full: { id: 'Layar penuh', en: 'Full screen' },
  camera_pip: { id: 'Di samping teks', en: 'Beside the text' },
  camera_off: { id: 'Turunkan kamera', en: 'Take camera off' },
  camera_failed: { id: 'Kamera tidak dapat dibuka', en: 'The camera could not be opened' },
  copy: { id: 'Salin', en: 'Copy' },
  copied: { id: 'Tersalin', en: 'Copied' },
  open: { id: 'Buka', en: 'Open' },
  close: { id: 'Tutup', en: 'Close' },
  monitor: { id: 'Monitor', en: 'Monitor' },
  projector: { id: 'Proyektor', en: 'Projector' },
  stage: { id: 'Panggung', en: 'Stage' },
  overlay: { id: 'Overlay Streaming', en: 'Stream Overlay' },
  share: { id: 'Berbagi Layar', en: 'Screen Share' },
  relay_live: { id: 'Terhubung', en: 'Connected' },
  relay_connecting: { id: 'Menghubungkan…', en: 'Connecting…' },
  relay_polling: { id: 'Cadangan HTTP', en: 'HTTP fallback' },
  relay_offline: { id: 'Terputus', en: 'Disconnected' },
  missing_song: { id: 'Lagu tidak ada di Library — diputar dari salinan jadwal', en: 'Song missing from the Library — playing from the schedule copy' },
  select_item: { id: 'Pilih lagu atau item jadwal untuk melihat slide', en: 'Choose a song or a schedule item to see its slides' },
  songs_count: { id: 'lagu', en: 'songs' },
  slide: { id: 'Slide', en: 'Slide' },
  of: { id: 'dari', en: 'of' },
  elapsed: { id: 'Waktu berjalan', en: 'Elapsed' },
  reset: { id: 'Ulang', en: 'Reset' },
  waiting: { id: 'Menunggu tayangan…', en: 'Waiting for the live picture…' },
  installer: { id: 'Installer Windows', en: 'Windows Installer' },
  portable: { id: 'Portable ZIP', en: 'Portable ZIP' },
  download_hint: { id: 'Unduh Vesperon untuk menjalankan ibadah dari komputer gereja.', en: 'Download Vesperon to run services from the church computer.' },
  open_studio: { id: 'Buka Studio', en: 'Open Studio' },
  play_show: { id: 'Putar slide show', en: 'Play slide show' },
  stop_show: { id: 'Hentikan', en: 'Stop' },
  // What the projector shows, in the Studio's live panel and on the stage.
  on_air: { id: 'Di layar', en: 'On screen' },
  mode_text: { id: 'Teks tampil', en: 'Text showing' },
  mode_black: { id: 'Layar hitam', en: 'Black screen' },
  mode_blank: { id: 'Teks disembunyikan', en: 'Text hidden' },
  mode_logo: { id: 'Logo tampil', en: 'Logo showing' },
  mode_clear: { id: 'Layar bersih', en: 'Screen cleared' },
  blank_hint: { id: 'Sembunyikan teks, latar tetap', en: 'Hide the text, keep the background' },
  clear_hint: { id: 'Hapus semua dari layar', en: 'Remove everything' },
  no_logo: { id: 'Belum ada logo', en: 'No logo chosen' },
  no_logo_chosen: { id: 'Belum ada logo yang dipilih: pilih logo di sumber media agar tombol Logo bisa dipakai.', en: 'No logo is chosen: choose one in the media sources to use the Logo button.' },
  pick_logo: { id: 'Pilih logo di halaman Media', en: 'Choose a logo on the Media page' },
  next_item: { id: 'Berikutnya', en: 'Up next' },
  nothing_live: { id: 'Belum ada yang tayang', en: 'Nothing on screen' },
  line: { id: 'baris', en: 'line' },
  column: { id: 'kolom', en: 'column' },
  library_warning_title: { id: 'Berkas Library ini tidak dapat dibaca; isinya tidak ditampilkan sampai diperbaiki:', en: 'These Library files could not be read; their contents are left out until they are mended:' },
};

let cache: Map<string, string> | null = null;

export function t(key: string): string {
  if (!cache) cache = new Map();
  const hit = cache.get(key);
  if (hit !== undefined) return hit;
  let value: string | null = null;
  try {
    value = appRoot().getAttribute(`data-l-${key}`);
  } catch {
    value = null;
  }
  if (!value) {
    const language = readContext().active_language === 'en' ? 'en' : 'id';
    value = OWN[key]?.[language] ?? OWN[key]?.id ?? key;
  }
  cache.set(key, value);
  return value;
}
