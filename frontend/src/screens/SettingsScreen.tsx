// Settings with the troubleshooting tools.  (Stand-in until the screen is built.)

import type { AppStateView } from '../shell/commands';

export interface SettingsScreenProps {
  appState: AppStateView;
  onClose: () => void;
  onRefresh: () => Promise<void>;
  onRequestUninstall: () => void;
}

export function SettingsScreen({ onClose }: SettingsScreenProps) {
  return (
    <div class="screen backdrop-solid" data-screen="settings">
      <div class="titlebar drag-region" data-zul-drag-region />
      <p class="placeholder-text">Settings</p>
      <button type="button" class="no-drag" onClick={onClose}>
        Done
      </button>
    </div>
  );
}
