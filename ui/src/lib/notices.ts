// Failures with no place of their own to say why are told to whoever shows the shell's notices.
// Code below the stores tells through here; the notice store listens.
type Listener = (text: string) => void;

const listeners = new Set<Listener>();

export function tell(text: string): void {
  for (const listener of listeners) listener(text);
}

export function onTell(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
