// The text a failure shows to the user.

/** The message of E: an Error's message, a string itself, anything else as text. */
export function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}
