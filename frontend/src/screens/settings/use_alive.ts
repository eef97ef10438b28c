import { useEffect, useRef } from 'preact/hooks';

/** A flag that turns false when the component goes, so answers arriving later change nothing. */
export function use_alive(): { readonly current: boolean } {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
