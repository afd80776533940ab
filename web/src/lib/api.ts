// Requests from page scripts: JSON answers are asked for with the AJAX header.
export function jsonHeaders(): Record<string, string> {
  return { 'X-Requested-With': 'XMLHttpRequest', Accept: 'application/json' };
}
