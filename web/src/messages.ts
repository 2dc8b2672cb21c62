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

/**
 * The reason appended to a message when a second step fails too: an error
 * object's message, else the fixed text (a failed command's plain string is
 * not shown here). Both views append their failures this way.
 */
export function appendedText(error: unknown, fallback: string): string {
  return error instanceof Error && error.message !== "" ? error.message : fallback;
}

/** "1 item", "2 items". */
export function plural(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}
