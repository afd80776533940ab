// The sign-in, registration, forgotten-password and reset pages: server-rendered forms that work
// without this script; it adds the theme, a show-password switch and a busy state while a form is
// being answered (hashing a password takes a moment).
import './auth.css';
import { boot } from '../lib/boot';

boot();

for (const button of document.querySelectorAll<HTMLButtonElement>('.auth-reveal')) {
  const input = button.parentElement?.querySelector<HTMLInputElement>('input');
  if (!input) continue;
  button.hidden = false;
  button.addEventListener('click', () => {
    const showing = input.type === 'text';
    input.type = showing ? 'password' : 'text';
    button.textContent = (showing ? button.dataset.show : button.dataset.hide) ?? '';
  });
}

for (const form of document.querySelectorAll<HTMLFormElement>('.auth-form')) {
  form.addEventListener('submit', () => {
    const submit = form.querySelector<HTMLButtonElement>('.auth-submit');
    if (!submit) return;
    // Disabled after the submission has started, so the button's own value is not lost.
    setTimeout(() => {
      submit.disabled = true;
      submit.textContent = form.dataset.working ?? submit.textContent;
    });
  });
}
