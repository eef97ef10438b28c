import type { RelockSummary } from '../lib/relock';

export function StatusBar({ summary }: { summary: RelockSummary | null }) {
  return (
    <footer class="status-bar" data-testid="status-bar">
      {/* Reachable by Tab, so the keyboard reads the summary as the pointer's eye does. */}
      <div class="status-bar-summary" tabIndex={summary ? 0 : undefined}>
        {summary && (
          <>
            <span class="label-secondary">{summary.count} unlocked</span>
            {summary.minutes !== null && (
              <span class="label-tertiary"> — next relock in {summary.minutes}m</span>
            )}
          </>
        )}
      </div>
    </footer>
  );
}
