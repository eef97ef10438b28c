export interface DatabaseErrorScreenProps {
  error: string;
  dataDir: string | null;
}

export function DatabaseErrorScreen({ error, dataDir }: DatabaseErrorScreenProps) {
  return (
    <div class="database-error-screen animate-fade-in">
      <div class="database-error-card">
        <h1 class="database-error-title">ZUL couldn't open its database</h1>
        <p class="database-error-sentence">
          The app's state file
          {dataDir !== null && (
            <>
              {' at '}
              <code class="database-error-path">{`${dataDir}/manifest.db`}</code>
            </>
          )}
          {" couldn't be read. This usually means the file is corrupted or permissions were changed."}
        </p>
        <p class="database-error-detail">{error}</p>
        <p class="database-error-advice">
          Your locked folders are safe — each has a <code>.zul-recovery</code> sidecar inside it. Quit ZUL,
          move the manifest aside (e.g. rename to <code>manifest.db.broken</code>), and relaunch. The app will
          rebuild state from the sidecars.
        </p>
      </div>
    </div>
  );
}
