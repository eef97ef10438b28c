// A progress bar from 0 to 100 %: a track and a fill as wide as the share done.

interface PercentBarProps {
  /** The track's class. */
  class: string;
  fillClass: string;
  /** What the bar is the progress of, for assistive technology. */
  label: string;
  percent: number;
}

export function PercentBar({ class: track, fillClass, label, percent }: PercentBarProps) {
  return (
    <div class={track} role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <div class={fillClass} style={{ width: `${percent}%` }} />
    </div>
  );
}
