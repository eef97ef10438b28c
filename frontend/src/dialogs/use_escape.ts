import { useEffect, useRef } from 'preact/hooks';

/** Calls the latest `handler` for every Escape pressed anywhere in the window while the caller exists. */
export function use_escape(handler: () => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') latest.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
