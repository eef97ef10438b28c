// Outline icons of the first-run and lock screens, drawn in the current text colour.

import type { ComponentChildren } from 'preact';

interface IconProps {
  size: number;
  class?: string;
}

function Outline({ size, class: cls, children }: IconProps & { children: ComponentChildren }) {
  return (
    <svg
      class={cls}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.5"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export function PadlockIcon(props: IconProps) {
  return (
    <Outline {...props}>
      <rect x="4.5" y="10.5" width="15" height="10.5" rx="2.25" />
      <path d="M7.5 10.5V7.5a4.5 4.5 0 0 1 9 0v3" />
      <path d="M12 14.5v2.5" />
    </Outline>
  );
}

export function FingerprintIcon(props: IconProps) {
  return (
    <Outline {...props}>
      <path d="M6.2 5.6A8.2 8.2 0 0 1 20.2 11.4" />
      <path d="M3.8 9.3A8.3 8.3 0 0 1 4.9 7.2" />
      <path d="M3.8 14.4c.2-1.6.2-3 .4-4.3" />
      <path d="M7 18.8c.8-1.7 1.2-3.6 1.2-5.7a3.8 3.8 0 0 1 7.6 0c0 .6 0 1.2-.1 1.8" />
      <path d="M12 13.1c0 3.1-.8 6-2.3 8.4" />
      <path d="M15.3 18.3c-.3 1.2-.7 2.3-1.2 3.3" />
      <path d="M20.3 14.7c-.1 1.5-.4 2.9-.8 4.2" />
      <path d="M17.4 7.9A6.8 6.8 0 0 1 18.8 12c0 .7 0 1.3-.1 2" />
    </Outline>
  );
}
