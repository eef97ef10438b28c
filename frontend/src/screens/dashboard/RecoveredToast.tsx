// The short notice that start-up recovery has repaired a folder.

export function RecoveredToast({ text }: { text: string }) {
  return (
    <div class="dash-toast layer-110 shadow-elevated animate-fade-in" role="status">
      <span class="dash-toast-check">✓</span>
      <span class="dash-toast-text">{text}</span>
    </div>
  );
}
