// Requests of the Library pages: JSON in and out with the AJAX header; a refusal becomes an Error
// carrying the server's message.
import { jsonHeaders } from '../lib/api';

export class RequestError extends Error {
  constructor(message: string, readonly status: number) {
    super(message);
  }
}

async function answer<T>(response: Response): Promise<T> {
  let body: Record<string, unknown> = {};
  try {
    body = (await response.json()) as Record<string, unknown>;
  } catch {
    body = {};
  }
  if (!response.ok || body.success === false) {
    const message = typeof body.error === 'string' ? body.error : typeof body.message === 'string' ? body.message : response.statusText;
    throw new RequestError(message, response.status);
  }
  return body as T;
}

export async function postJson<T = Record<string, unknown>>(url: string, body: unknown = {}): Promise<T> {
  const response = await fetch(url, {
    method: 'POST',
    headers: { ...jsonHeaders(), 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    credentials: 'same-origin',
  });
  return answer<T>(response);
}

export async function postForm<T = Record<string, unknown>>(url: string, fields: Record<string, string> | FormData): Promise<T> {
  const body = fields instanceof FormData ? fields : new URLSearchParams(fields);
  const response = await fetch(url, { method: 'POST', headers: jsonHeaders(), body, credentials: 'same-origin' });
  return answer<T>(response);
}

export async function getJson<T = Record<string, unknown>>(url: string): Promise<T> {
  const response = await fetch(url, { headers: jsonHeaders(), credentials: 'same-origin' });
  return answer<T>(response);
}
