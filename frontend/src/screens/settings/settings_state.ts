// The settings screen's state and flows, one set per showing of the screen.  Every change is stored at
// once; while a change is pending or has failed, the choices are not overwritten by reloaded states.

import { batch, signal } from '@preact/signals';
import { createRef } from 'preact';

import { error_text } from '../../lib/error_text';
import { PRODUCT_SITE } from '../../lib/settings_format';
import { app_version, biometric_available, invoke } from '../../shell';
import type { AppStateView, ConcealEstimate, SettingsView } from '../../shell/commands';
import type { Alive, Latest } from '../../ui/hooks';
import type { SettingsScreenProps } from '../SettingsScreen';
import { create_decode_state } from './DecodeNamePanel';

export type SettingsTab = 'general' | 'about' | 'troubleshooting';

export type SettingsState = ReturnType<typeof create_settings_state>;

/** A folder in any of these states holds files encoded at the level in force, so the level is fixed. */
export function conceal_change_blocked(state: AppStateView): boolean {
  return state.folders.some((f) => f.status === 'locked' || f.status === 'locking' || f.status === 'partial_failure');
}

/** One showing of the settings screen; `props` are the screen's latest, `alive` turns false when it goes. */
export function create_settings_state(props: Latest<SettingsScreenProps>, alive: Alive) {
  const activeTab = signal<SettingsTab>('general');
  const appVersion = signal('');
  const chosenUnlockMinutes = signal(120);
  const chosenTouchid = signal(false);
  const chosenConcealBytes = signal(4096);
  const saved: SettingsView = { default_unlock_minutes: 120, touchid_enabled: false, conceal_bytes: 4096 };
  let settingsDirty = false;
  const biometricAvailable = signal(false);
  const concealEstimate = signal<ConcealEstimate | null>(null);
  const estimateBusy = signal(false);
  const updateChecking = signal(false);
  const updateStatus = signal('');
  const updateDownloadOffered = signal(false);
  let updateDownloadUrl = '';
  let updateSha256 = '';
  const updateDownloading = signal(false);
  const decode = create_decode_state();
  // The duration list, which a stored duration it does not offer leaves without a selected choice.
  const durationSelect = createRef<HTMLSelectElement>();

  let synced: AppStateView | null = null;

  // The version is asked for as the screen is created; a failed query leaves it empty.
  app_version().then(
    (v) => {
      if (alive.current) appVersion.value = v;
    },
    (error: unknown) => console.error('Version query failed:', error),
  );

  /** Takes the stored settings of a newly given state unless the user's choices are pending. */
  function sync(state: AppStateView): void {
    if (state === synced) return;
    synced = state;
    if (settingsDirty || !state.settings) return;
    const s = state.settings;
    batch(() => {
      chosenUnlockMinutes.value = s.default_unlock_minutes;
      chosenTouchid.value = s.touchid_enabled;
      chosenConcealBytes.value = s.conceal_bytes;
    });
    Object.assign(saved, s);
  }

  async function stored(): Promise<void> {
    settingsDirty =
      chosenUnlockMinutes.peek() !== saved.default_unlock_minutes ||
      chosenTouchid.peek() !== saved.touchid_enabled ||
      chosenConcealBytes.peek() !== saved.conceal_bytes;
    if (alive.current) await props.current.onRefresh();
  }

  async function save_duration(minutes: number): Promise<void> {
    chosenUnlockMinutes.value = minutes;
    settingsDirty = true;
    try {
      await invoke('save_settings', { defaultUnlockMinutes: minutes });
    } catch (error) {
      console.error('Failed to save settings:', error);
      return;
    }
    if (!alive.current) return;
    saved.default_unlock_minutes = minutes;
    await stored();
  }

  async function toggle_biometric(): Promise<void> {
    settingsDirty = true;
    const next = !chosenTouchid.peek();
    try {
      await invoke(next ? 'enable_touchid' : 'disable_touchid');
    } catch (error) {
      console.error('Touch ID toggle failed:', error);
      return;
    }
    if (!alive.current) return;
    chosenTouchid.value = next;
    saved.touchid_enabled = next;
    await stored();
  }

  // Estimates that have not answered yet: the count runs in the background and two may overlap.
  let estimatesRunning = 0;

  async function estimate(bytes: number): Promise<void> {
    estimatesRunning += 1;
    estimateBusy.value = true;
    try {
      const answer = await invoke('get_conceal_estimate', { bytes });
      if (alive.current) concealEstimate.value = answer;
    } catch (error) {
      console.error('Estimate failed:', error);
      if (alive.current) concealEstimate.value = null;
    } finally {
      estimatesRunning -= 1;
      if (alive.current) estimateBusy.value = estimatesRunning > 0;
    }
  }

  async function choose_level(bytes: number, blocked: boolean): Promise<void> {
    settingsDirty = true;
    if (blocked) return;
    await estimate(bytes);
    if (!alive.current) return;
    try {
      await invoke('set_conceal_bytes', { bytes });
    } catch (error) {
      console.error('Failed to set conceal bytes:', error);
      return;
    }
    if (!alive.current) return;
    chosenConcealBytes.value = bytes;
    saved.conceal_bytes = bytes;
    await stored();
  }

  async function check_updates(): Promise<void> {
    batch(() => {
      updateChecking.value = true;
      updateStatus.value = '';
      updateDownloadOffered.value = false;
    });
    try {
      const info = await invoke('check_for_update');
      if (!alive.current) return;
      updateDownloadUrl = info.download_url ?? '';
      updateSha256 = info.sha256 ?? '';
      if (info.update_available && updateDownloadUrl !== '') {
        updateDownloadOffered.value = true;
        updateStatus.value = `Version ${info.latest_version} is available. Download it and run the installer to update.`;
      } else if (info.update_available) {
        updateStatus.value = `Version ${info.latest_version} is available — visit ${PRODUCT_SITE} to download.`;
      } else {
        updateStatus.value = `You're on the latest version (${info.current_version}).`;
      }
    } catch (error) {
      if (alive.current) updateStatus.value = `Couldn't check for updates: ${error_text(error)}`;
    } finally {
      if (alive.current) updateChecking.value = false;
    }
  }

  async function download_update(): Promise<void> {
    if (updateDownloadUrl === '') return;
    const expected = updateSha256;
    updateDownloading.value = true;
    try {
      const answer = await invoke('download_update', { url: updateDownloadUrl, expectedSha256: expected });
      if (!alive.current) return;
      // "Verified" is said only of a file whose digest was compared with the one the update server gave.
      const wanted = expected.trim();
      if (wanted === '') {
        updateStatus.value = "Couldn't download update: Update has no checksum; refusing to download an unverified installer.";
      } else if (answer.sha256.toUpperCase() !== wanted.toUpperCase()) {
        updateStatus.value = `Couldn't download update: Downloaded update failed verification. Expected ${wanted}, got ${answer.sha256}.`;
      } else {
        updateStatus.value = `Installer downloaded and verified: ${answer.path}`;
      }
    } catch (error) {
      if (alive.current) updateStatus.value = `Couldn't download update: ${error_text(error)}`;
    } finally {
      if (alive.current) updateDownloading.value = false;
    }
  }

  async function done(): Promise<void> {
    await save_duration(chosenUnlockMinutes.peek());
    if (alive.current) props.current.onClose();
  }

  /** The queries sent once the screen has been drawn. */
  function start(): void {
    void biometric_available().then((available) => {
      if (alive.current) biometricAvailable.value = available;
    });
    void estimate(chosenConcealBytes.peek());
  }

  return {
    activeTab,
    appVersion,
    chosenUnlockMinutes,
    chosenTouchid,
    chosenConcealBytes,
    biometricAvailable,
    concealEstimate,
    estimateBusy,
    updateChecking,
    updateStatus,
    updateDownloadOffered,
    updateDownloading,
    decode,
    durationSelect,
    is_dirty: () => settingsDirty,
    sync,
    start,
    save_duration,
    toggle_biometric,
    estimate,
    choose_level,
    check_updates,
    download_update,
    done,
  };
}
