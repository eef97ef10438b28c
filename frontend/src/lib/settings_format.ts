// The settings screen's fixed choices and the texts of its estimate line.

import type { ConcealEstimate } from '../shell/commands';

export interface ConcealLevel {
  label: string;
  bytes: number;
  description: string;
  badge: string | null;
}

export const CONCEAL_LEVELS: readonly ConcealLevel[] = [
  { label: 'Fast', bytes: 8, description: 'Headers only — breaks file previews', badge: null },
  { label: 'Standard', bytes: 4096, description: 'Conceals most text content', badge: 'Recommended' },
  { label: 'Thorough', bytes: 65536, description: 'Conceals large documents', badge: null },
];

export const UNLOCK_DURATIONS: readonly { minutes: number; label: string }[] = [
  { minutes: 15, label: '15 minutes' },
  { minutes: 60, label: '1 hour' },
  { minutes: 120, label: '2 hours' },
];

/** Where an update can be fetched by hand when the update server names no installer. */
export const PRODUCT_SITE = 'https://zulvane.invalid';

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

/** `value` to the nearest tenth, a tie going up, always with one digit after the point. */
function one_decimal(value: number): string {
  return (Math.round(value * 10) / 10).toFixed(1);
}

/** "512 B", "1.5 KB", "1.6 MB", "2.0 GB". */
export function format_io_bytes(n: number): string {
  if (n < KB) return `${n} B`;
  if (n < MB) return `${one_decimal(n / KB)} KB`;
  if (n < GB) return `${one_decimal(n / MB)} MB`;
  return `${one_decimal(n / GB)} GB`;
}

/** "< 1 second", "~7 seconds", "~1 minutes", "~1.5 hours" (the word stays plural). */
export function format_estimate_time(s: number): string {
  if (s < 1) return '< 1 second';
  if (s < 60) return `~${Math.ceil(s)} seconds`;
  if (s < 3600) return `~${Math.ceil(s / 60)} minutes`;
  return `~${one_decimal(s / 3600)} hours`;
}

export function estimate_line(e: ConcealEstimate): string {
  return `${e.total_files} files across managed folders · ${format_io_bytes(e.io_bytes)} I/O · ${format_estimate_time(e.estimated_seconds)}`;
}

/** Shown under the levels while the estimate's count of the managed folders' files runs. */
export const ESTIMATE_COUNTING_TEXT = 'Counting files across managed folders…';
