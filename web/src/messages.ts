// How a failure becomes the text a view shows. A failed command rejects with the
// core's message as a plain string; a thrown error carries its own message.

/** An error object's message, else the caller's fixed text (a failed command is a plain string). */
export function errorMessage(error: unknown, fallback: string): string {
  return error instanceof Error ? error.message : fallback;
}

/** A non-empty plain text as it is (the core's own words), else the fixed text. */
export function failureText(error: unknown, fallback: string): string {
  return typeof error === "string" && error !== "" ? error : fallback;
}

/** The message of an appended failure: an error's message or the core's text. */
export function appendedText(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message !== "") return error.message;
  return failureText(error, fallback);
}

/** "1 item", "2 items". */
export function plural(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}
