// API keys made in the page: 40 characters from the 62 letters and digits.

export const KEY_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
export const KEY_LENGTH = 40;

// Each random byte's top six bits pick a letter; 62 and 63 are thrown away
// (rejection sampling) so that every letter is equally likely.
export function generateApiKey(length = KEY_LENGTH) {
  const out = [];
  const bytes = new Uint8Array(64);
  while (out.length < length) {
    crypto.getRandomValues(bytes);
    for (const byte of bytes) {
      const index = byte >> 2;
      if (index < KEY_ALPHABET.length && out.length < length) out.push(KEY_ALPHABET[index]);
    }
  }
  return out.join('');
}

// The server's rule for keys: 32 to 256 bytes of UTF-8, no control characters.
export function apiKeyProblem(key) {
  const bytes = new TextEncoder().encode(key).length;
  if (bytes < 32 || bytes > 256) return 'An API key has 32 to 256 characters.';
  if (/[\u0000-\u001f\u007f-\u009f]/.test(key)) return 'An API key cannot contain tabs or line breaks.';
  return null;
}
