// The focus ring where the keyboard put the focus.

/**
 * Marks the element that takes the focus while the keyboard is in use (`data-keyed`), so its
 * ring shows also where the page moved the focus in answer to a key (Escape or Enter closing a
 * form, Space opening a list): WebKit shows no `:focus-visible` ring there until the next key.
 * The keyboard is in use from a key press until the next press of a pointer. The mark is an
 * attribute, which no redraw of the element takes away. Gives the function that stops it.
 */
export function markKeyboardFocus(doc: Document): () => void {
  let keyboard = false;
  const key = (e: KeyboardEvent) => {
    if (!e.ctrlKey && !e.altKey && !e.metaKey) keyboard = true;
  };
  const pointer = () => {
    keyboard = false;
  };
  const focusIn = (e: FocusEvent) => {
    if (keyboard && e.target instanceof Element) e.target.setAttribute('data-keyed', '');
  };
  const focusOut = (e: FocusEvent) => {
    if (e.target instanceof Element) e.target.removeAttribute('data-keyed');
  };
  const listeners = [['keydown', key], ['pointerdown', pointer], ['focusin', focusIn], ['focusout', focusOut]] as const;
  for (const [type, fn] of listeners) doc.addEventListener(type, fn as EventListener, true);
  return () => {
    for (const [type, fn] of listeners) doc.removeEventListener(type, fn as EventListener, true);
  };
}
