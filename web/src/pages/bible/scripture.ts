// Passages from the server, shared by the Bible page and the Studio's scripture panel.
import { jsonHeaders } from '../../lib/api';

export interface PassageVerse {
  book: string;
  chapter: number;
  number: number;
  text: string;
}

export interface Passage {
  id: string;
  translation: string;
  reference: string;
  book: string;
  chapter: number;
  verses: PassageVerse[];
}

export async function fetchPassage(bibleId: string, reference: string): Promise<Passage | { error: string }> {
  try {
    const response = await fetch(`/bible/${encodeURIComponent(bibleId)}/passage?ref=${encodeURIComponent(reference)}`, {
      headers: jsonHeaders(),
    });
    const answer = (await response.json()) as Passage & { ok: boolean; error?: string };
    if (!answer.ok) return { error: answer.error ?? String(response.status) };
    return answer;
  } catch (error) {
    return { error: String(error) };
  }
}
