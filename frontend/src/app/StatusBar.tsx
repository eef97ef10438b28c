import type { RelockSummary } from '../lib/relock';

export function StatusBar({ summary }: { summary: RelockSummary | null }) {
  return (
    <footer class="status-bar" data-testid="status-bar">
      <div class="status-bar-summary">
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
