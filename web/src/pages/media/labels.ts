// Labels of the media page, in Indonesian (default) and English.
import { readContext } from '../../lib/context';

const LABELS: Record<string, { id: string; en: string }> = {
  title: { id: 'Media', en: 'Media' },
  upload: { id: 'Unggah media', en: 'Upload media' },
  upload_hint: { id: 'Pilih berkas atau tarik ke sini.', en: 'Choose files or drop them here.' },
  choose: { id: 'Pilih berkas…', en: 'Choose files…' },
  kind: { id: 'Jenis', en: 'Kind' },
  images: { id: 'Gambar', en: 'Images' },
  videos: { id: 'Video', en: 'Videos' },
  overlays: { id: 'Overlay', en: 'Overlays' },
  logos: { id: 'Logo', en: 'Logo' },
  colors: { id: 'Warna latar', en: 'Colour backgrounds' },
  add_color: { id: 'Tambah warna', en: 'Add colour' },
  color_name: { id: 'Nama warna', en: 'Colour name' },
  delete: { id: 'Hapus', en: 'Delete' },
  make_logo: { id: 'Jadikan logo', en: 'Make logo' },
  is_logo: { id: 'Logo aktif', en: 'Current logo' },
  clear_logo: { id: 'Kosongkan logo', en: 'Clear logo' },
  no_logo: { id: 'Belum ada logo.', en: 'No logo chosen.' },
  empty: { id: 'Belum ada berkas.', en: 'No files yet.' },
  uploading: { id: 'Mengunggah', en: 'Uploading' },
  converting: { id: 'Memproses…', en: 'Processing…' },
  done: { id: 'Selesai', en: 'Done' },
  failed: { id: 'Terjadi kesalahan', en: 'Something went wrong' },
  confirm_delete: { id: 'Hapus berkas ini?', en: 'Delete this file?' },
  place: { id: 'Atur posisi', en: 'Place' },
  editor: { id: 'Penempatan overlay', en: 'Overlay placement' },
  width: { id: 'Lebar', en: 'Width' },
  opacity: { id: 'Transparansi', en: 'Opacity' },
  rotation: { id: 'Rotasi', en: 'Rotation' },
  flip_h: { id: 'Cermin kiri-kanan', en: 'Flip horizontally' },
  flip_v: { id: 'Cermin atas-bawah', en: 'Flip vertically' },
  target: { id: 'Tampil di', en: 'Show on' },
  target_both: { id: 'Proyektor & siaran', en: 'Projector & broadcast' },
  target_projector: { id: 'Proyektor', en: 'Projector' },
  target_broadcast: { id: 'Siaran', en: 'Broadcast' },
  guides: { id: 'Garis bantu', en: 'Guides' },
  lock: { id: 'Kunci posisi', en: 'Lock position' },
  save: { id: 'Simpan', en: 'Save' },
  saved: { id: 'Penempatan disimpan.', en: 'Placement saved.' },
  close: { id: 'Tutup', en: 'Close' },
  sample: { id: 'Contoh teks lagu\ndi atas latar', en: 'Sample song text\nover the background' },
  no_ffmpeg: { id: 'FFmpeg tidak ditemukan: video WMV disimpan tanpa dikonversi dan video tanpa gambar kecil.', en: 'FFmpeg was not found: WMV videos are kept unconverted and videos have no thumbnails.' },
};

let language: 'id' | 'en' | null = null;

export function mediaLabel(key: string): string {
  if (!language) language = readContext().active_language === 'en' ? 'en' : 'id';
  const entry = LABELS[key];
  return entry ? entry[language] : key;
}
