// The PIN rules of the first run.

export const PIN_FORMAT_ERROR = 'PIN must be 4-6 digits';
export const PIN_MISMATCH_ERROR = 'PINs do not match';

/** Why this PIN and confirmation cannot be stored, or null when they can. */
export function pin_problem(pin: string, confirmation: string): string | null {
  if (!/^[0-9]{4,6}$/.test(pin)) return PIN_FORMAT_ERROR;
  if (confirmation !== pin) return PIN_MISMATCH_ERROR;
  return null;
}
