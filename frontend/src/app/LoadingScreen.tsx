export function LoadingScreen() {
  return (
    <div class="loading-screen">
      <span>Loading...</span>
    </div>
  );
}
