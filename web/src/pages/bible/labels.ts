// Labels of the Bible page and the Studio's scripture panel that the translation table does not carry.
import { readContext } from '../../lib/context';

const LABELS: Record<string, { id: string; en: string }> = {
  bible: { id: 'Alkitab', en: 'Bible' },
  translations: { id: 'Terjemahan tersimpan', en: 'Stored translations' },
  no_bibles: { id: 'Belum ada Alkitab. Impor berkas atau unduh dari SABDA.', en: 'No Bible yet. Import a file or download one from SABDA.' },
  import_file: { id: 'Impor berkas Alkitab', en: 'Import a Bible file' },
  import_hint: { id: 'JSON, Zefania XML (.xml, .osis) atau ZIP yang berisi salah satunya.', en: 'JSON, Zefania XML (.xml, .osis) or a ZIP holding one of them.' },
  choose_file: { id: 'Pilih berkas', en: 'Choose a file' },
  import: { id: 'Impor', en: 'Import' },
  uploading: { id: 'Mengunggah', en: 'Uploading' },
  importing: { id: 'Mengimpor…', en: 'Importing…' },
  download_sabda: { id: 'Unduh dari SABDA', en: 'Download from SABDA' },
  sabda_hint: { id: 'Tempel alamat berkas Alkitab dari situs SABDA.', en: 'Paste the address of a Bible file from the SABDA site.' },
  sabda_site: { id: 'Cari berkas di situs SABDA', en: 'Find files on the SABDA site' },
  download: { id: 'Unduh & impor', en: 'Download & import' },
  downloading: { id: 'Mengunduh dan mengimpor…', en: 'Downloading and importing…' },
  books: { id: 'kitab', en: 'books' },
  chapters: { id: 'pasal', en: 'chapters' },
  verses: { id: 'ayat', en: 'verses' },
  imported_at: { id: 'Diimpor', en: 'Imported' },
  try_passage: { id: 'Coba bacaan', en: 'Try a passage' },
  reference: { id: 'Referensi, mis. Yoh 3:16-18', en: 'Reference, e.g. John 3:16-18' },
  show: { id: 'Tampilkan', en: 'Show' },
  failed: { id: 'Terjadi kesalahan', en: 'Something went wrong' },
  scripture: { id: 'Alkitab', en: 'Scripture' },
  translation: { id: 'Terjemahan', en: 'Translation' },
  second_translation: { id: 'Terjemahan kedua', en: 'Second translation' },
  none: { id: 'Tidak ada', en: 'None' },
  add_to_order: { id: 'Tambah ke urutan', en: 'Add to the order' },
  added_to_order: { id: 'Ditambahkan ke urutan ibadah', en: 'Added to the service order' },
  pick_book: { id: 'Kitab', en: 'Book' },
  pick_chapter: { id: 'Pasal', en: 'Chapter' },
};

export function bibleLabel(key: string): string {
  const language = readContext().active_language === 'en' ? 'en' : 'id';
  return LABELS[key]?.[language] ?? LABELS[key]?.id ?? key;
}
