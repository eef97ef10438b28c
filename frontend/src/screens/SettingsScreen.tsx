// Settings: the default unlock duration, biometric unlock, the concealment level, the version and
// updates, the troubleshooting tools and the uninstall preparation.  Every change is stored at once.

import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';

import { CONCEAL_LEVELS, ESTIMATE_COUNTING_TEXT, UNLOCK_DURATIONS, estimate_line } from '../lib/settings_format';
import type { AppStateView } from '../shell/commands';
import { DecodeNamePanel } from './settings/DecodeNamePanel';
import { OrphanFilesPanel } from './settings/OrphanFilesPanel';
import { OrphanedFoldersPanel } from './settings/OrphanedFoldersPanel';
import { use_component_state, use_escape } from '../ui/hooks';
import { CheckIcon, TAB_ICONS } from '../ui/icons';
import {
  conceal_change_blocked,
  create_settings_state,
  type SettingsState,
  type SettingsTab,
} from './settings/settings_state';
import './settings/settings.css';

export interface SettingsScreenProps {
  appState: AppStateView;
  onClose: () => void;
  onRefresh: () => Promise<void>;
  onRequestUninstall: () => void;
}

const TABS: readonly { id: SettingsTab; title: string }[] = [
  { id: 'general', title: 'General' },
  { id: 'about', title: 'About' },
  { id: 'troubleshooting', title: 'Troubleshooting' },
];


interface SectionProps {
  heading: string;
  /** Above the card. */
  note?: ComponentChildren;
  /** Under the card. */
  after?: ComponentChildren;
  children: ComponentChildren;
}

function Section({ heading, note, after, children }: SectionProps) {
  return (
    <section class="settings-section">
      <h2 class="settings-heading">{heading}</h2>
      {note}
      <div class="settings-card shadow-card">{children}</div>
      {after}
    </section>
  );
}

function GeneralTab({ s, appState }: { s: SettingsState; appState: AppStateView }) {
  const blocked = conceal_change_blocked(appState);
  const minutes = s.chosenUnlockMinutes.value;
  const known = UNLOCK_DURATIONS.some((d) => d.minutes === minutes);
  // A stored duration the list does not offer leaves the list without a selected choice.
  useEffect(() => {
    if (!known && s.durationSelect.current) s.durationSelect.current.selectedIndex = -1;
  });
  const touchid = s.chosenTouchid.value;
  const estimate = s.concealEstimate.value;
  return (
    <>
      <Section heading="Access">
        <div class="settings-row settings-row-split">
          <div class="settings-row-text">
            <p class="settings-row-title">Default unlock duration</p>
            <p class="settings-row-note">Relocks while ZUL is running or when you quit.</p>
          </div>
          <select
            ref={s.durationSelect}
            class="settings-duration"
            aria-label="Default unlock duration"
            value={known ? String(minutes) : ''}
            onChange={(e) => void s.save_duration(Number((e.currentTarget as HTMLSelectElement).value))}
          >
            {UNLOCK_DURATIONS.map((d) => (
              <option key={d.minutes} value={String(d.minutes)}>
                {d.label}
              </option>
            ))}
          </select>
        </div>
        <div class="settings-row settings-row-split">
          <div class="settings-row-text">
            <p class="settings-row-title">Biometric unlock</p>
            <p class="settings-row-note">
              {s.biometricAvailable.value ? 'Quick unlock without typing your PIN.' : 'Not available on this device.'}
            </p>
          </div>
          {s.biometricAvailable.value && (
            <label class="settings-switch">
              <input
                type="checkbox"
                role="switch"
                aria-label="Biometric unlock"
                checked={touchid}
                onChange={(e) => {
                  // The switch moves when the change has been stored.
                  (e.currentTarget as HTMLInputElement).checked = s.chosenTouchid.peek();
                  void s.toggle_biometric();
                }}
              />
              <span class="settings-switch-track" aria-hidden="true">
                <span class="settings-switch-knob" />
              </span>
            </label>
          )}
        </div>
      </Section>
      <Section
        heading="Concealment"
        note={blocked && <p class="settings-blocked-note">Unlock all folders to change concealment level.</p>}
        after={
          s.estimateBusy.value ? (
            // The count walks every managed folder in the background, which can take a while.
            <p class="settings-estimate" data-estimate-counting role="status">
              {ESTIMATE_COUNTING_TEXT}
            </p>
          ) : (
            estimate !== null && (
              <p class="settings-estimate animate-fade-in" data-estimate>
                {estimate_line(estimate)}
              </p>
            )
          )
        }
      >
        {CONCEAL_LEVELS.map((level) => (
          <button
            key={level.bytes}
            type="button"
            class="settings-row conceal-row"
            disabled={blocked}
            aria-pressed={s.chosenConcealBytes.value === level.bytes}
            data-conceal-bytes={level.bytes}
            onClick={() => void s.choose_level(level.bytes, blocked)}
          >
            <span class="conceal-row-text">
              <span class="conceal-row-label">
                {level.label}
                {level.badge !== null && <span class="conceal-badge">{level.badge}</span>}
              </span>
              <span class="conceal-row-description">{level.description}</span>
            </span>
            {s.chosenConcealBytes.value === level.bytes && <CheckIcon />}
          </button>
        ))}
      </Section>
      <Section heading="Notes">
        <div class="settings-row">
          <p class="settings-note-title">Recoverable by design</p>
          <p class="settings-note-text">
            Your PIN is stored locally, and ZUL uses obfuscation rather than encryption. Files are never at risk of
            permanent loss.
          </p>
        </div>
        <div class="settings-row">
          <p class="settings-note-title">Concealment, not forensics</p>
          <p class="settings-note-text">ZUL renames files, flips headers, and hides folders from casual browsing.</p>
        </div>
      </Section>
    </>
  );
}

function AboutTab({ s }: { s: SettingsState }) {
  const status = s.updateStatus.value;
  const checking = s.updateChecking.value;
  const offered = s.updateDownloadOffered.value;
  const downloading = s.updateDownloading.value;
  return (
    <Section heading="App">
      <div class="settings-row settings-row-split">
        <p class="settings-row-title">Version</p>
        <p class="settings-version" data-app-version>
          {s.appVersion.value}
        </p>
      </div>
      <div class="settings-row">
        <div class="settings-row-split">
          <div class="settings-row-text">
            <p class="settings-row-title">Updates</p>
            {status !== '' && (
              <p class="settings-update-status" data-update-status>
                {status}
              </p>
            )}
          </div>
          {offered ? (
            <button
              type="button"
              class="settings-btn settings-btn-accent"
              disabled={downloading}
              onClick={() => void s.download_update()}
            >
              {downloading ? 'Downloading…' : 'Download'}
            </button>
          ) : (
            <button
              type="button"
              class="settings-btn settings-btn-plain"
              disabled={checking}
              onClick={() => void s.check_updates()}
            >
              {checking ? 'Checking…' : 'Check'}
            </button>
          )}
        </div>
        {offered && (
          <button type="button" class="settings-check-again" disabled={checking} onClick={() => void s.check_updates()}>
            {checking ? 'Checking…' : 'Check again'}
          </button>
        )}
      </div>
    </Section>
  );
}

function TroubleshootingTab({
  s,
  appState,
  onRequestUninstall,
  onAdopted,
}: {
  s: SettingsState;
  appState: AppStateView;
  onRequestUninstall: () => void;
  onAdopted: () => void;
}) {
  return (
    <>
      <Section heading="Recovery">
        <div class="settings-row settings-tool-row">
          <p class="settings-row-title">Missing a folder after a crash?</p>
          <p class="settings-tool-description">
            Scan for locked folders ZUL forgot about after a database reset, restore, or reinstall.
          </p>
          <OrphanedFoldersPanel onAdopted={onAdopted} />
        </div>
        <div class="settings-row settings-tool-row">
          <p class="settings-row-title">A file didn't rename back?</p>
          <p class="settings-tool-description">Restore files left with encoded names after a crashed lock or unlock.</p>
          <OrphanFilesPanel folders={appState.folders ?? []} />
        </div>
        <div class="settings-row settings-tool-row">
          <p class="settings-row-title">Decode a single filename</p>
          <p class="settings-tool-description">Paste an encoded filename or full path to see its original name.</p>
          <DecodeNamePanel state={s.decode} />
        </div>
      </Section>
      <Section heading="Uninstall">
        <div class="settings-row settings-row-split">
          <div class="settings-row-text">
            <p class="settings-row-title">Prepare to Uninstall</p>
            <p class="settings-tool-description">
              Unlocks folders, wipes ZUL's data, and leaves app removal to the operating system.
            </p>
          </div>
          <button type="button" class="settings-btn-danger" onClick={onRequestUninstall}>
            Prepare to Uninstall
          </button>
        </div>
      </Section>
    </>
  );
}

export function SettingsScreen(props: SettingsScreenProps) {
  const { appState, onRequestUninstall } = props;
  const s = use_component_state(props, create_settings_state);
  // The stored settings are taken before the screen is drawn with a new state.
  s.sync(appState);
  useEffect(() => s.start(), [s]);
  use_escape(() => props.onClose());

  const tab = s.activeTab.value;
  const title = TABS.find((t) => t.id === tab)?.title ?? '';
  return (
    <div class="screen settings-screen" data-screen="settings">
      <nav class="settings-sidebar backdrop-sidebar" aria-label="Settings">
        <div class="titlebar drag-region settings-titlebar" data-zul-drag-region>
          <span class="settings-sidebar-title">Settings</span>
        </div>
        <div class="settings-tabs">
          {TABS.map((t) => {
            const Icon = TAB_ICONS[t.id];
            return (
              <button
                key={t.id}
                type="button"
                class={`settings-tab${t.id === tab ? ' active' : ''}`}
                aria-current={t.id === tab ? 'page' : undefined}
                data-tab={t.id}
                onClick={() => {
                  s.activeTab.value = t.id;
                }}
              >
                <Icon />
                {t.title}
              </button>
            );
          })}
        </div>
      </nav>
      <div class="settings-main backdrop-solid">
        <div class="titlebar drag-region settings-titlebar" data-zul-drag-region>
          <h1 class="settings-title no-drag">{title}</h1>
          <button type="button" class="settings-done no-drag" onClick={() => void s.done()}>
            Done
          </button>
        </div>
        <div class="settings-scroll">
          <div class="settings-content animate-fade-in" data-tab-content={tab}>
            {tab === 'general' && <GeneralTab s={s} appState={appState} />}
            {tab === 'about' && <AboutTab s={s} />}
            {tab === 'troubleshooting' && (
              <TroubleshootingTab
                s={s}
                appState={appState}
                onRequestUninstall={onRequestUninstall}
                // An adopted folder belongs on the dashboard at once, not after some later reload.
                onAdopted={() => void props.onRefresh()}
              />
            )}
          </div>
        </div>
      </div>
    </div>
  );
}
