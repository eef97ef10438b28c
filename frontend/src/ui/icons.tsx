// The app's outline icons, drawn in the current text colour on a 24-unit grid.

import type { ComponentChildren, JSX } from 'preact';

import type { SettingsTab } from '../screens/settings/settings_state';

interface OutlineProps {
  size: number;
  /** Stroke width in grid units. */
  strokeWidth: number;
  class?: string;
  focusable?: 'false';
  'data-check'?: boolean;
  children: ComponentChildren;
}

function Outline({ size, strokeWidth, class: cls, children, ...rest }: OutlineProps) {
  return (
    <svg
      class={cls}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width={strokeWidth}
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      {...rest}
    >
      {children}
    </svg>
  );
}

// ---- First-run and lock screens: the size is given, the stroke is 1.5 grid units.

interface AuthIconProps {
  size: number;
  class?: string;
}

export function PadlockIcon(props: AuthIconProps) {
  return (
    <Outline {...props} strokeWidth={1.5}>
      <rect x="4.5" y="10.5" width="15" height="10.5" rx="2.25" />
      <path d="M7.5 10.5V7.5a4.5 4.5 0 0 1 9 0v3" />
      <path d="M12 14.5v2.5" />
    </Outline>
  );
}

export function FingerprintIcon(props: AuthIconProps) {
  return (
    <Outline {...props} strokeWidth={1.5}>
      <path d="M6.2 5.6A8.2 8.2 0 0 1 20.2 11.4" />
      <path d="M3.8 9.3A8.3 8.3 0 0 1 4.9 7.2" />
      <path d="M3.8 14.4c.2-1.6.2-3 .4-4.3" />
      <path d="M7 18.8c.8-1.7 1.2-3.6 1.2-5.7a3.8 3.8 0 0 1 7.6 0c0 .6 0 1.2-.1 1.8" />
      <path d="M12 13.1c0 3.1-.8 6-2.3 8.4" />
      <path d="M15.3 18.3c-.3 1.2-.7 2.3-1.2 3.3" />
      <path d="M20.3 14.7c-.1 1.5-.4 2.9-.8 4.2" />
      <path d="M17.4 7.9A6.8 6.8 0 0 1 18.8 12c0 .7 0 1.3-.1 2" />
    </Outline>
  );
}

// ---- Dashboard: 16 px at a stroke of 1.5 px unless a size and stroke are given.

interface IconProps {
  size?: number;
  /** Stroke width in pixels at the drawn size. */
  stroke?: number;
  class?: string;
}

function Icon({ size = 16, stroke = 1.5, class: cls, children }: IconProps & { children: ComponentChildren }) {
  return (
    <Outline size={size} strokeWidth={stroke * (24 / size)} class={cls} focusable="false">
      {children}
    </Outline>
  );
}

export function PadlockClosedIcon(props: IconProps) {
  return (
    <Icon {...props}>
      <rect x="5" y="11" width="14" height="10" rx="2" />
      <path d="M8 11V7a4 4 0 0 1 8 0v4" />
    </Icon>
  );
}

export function PadlockOpenIcon(props: IconProps) {
  return (
    <Icon {...props}>
      <rect x="5" y="11" width="14" height="10" rx="2" />
      <path d="M8 11V7a4 4 0 0 1 7.75-1.4" />
    </Icon>
  );
}

export function PlusIcon(props: IconProps) {
  return (
    <Icon {...props}>
      <path d="M12 5v14M5 12h14" />
    </Icon>
  );
}

export function FolderIcon(props: IconProps) {
  return (
    <Icon {...props}>
      <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
    </Icon>
  );
}

export function FolderPlusIcon(props: IconProps) {
  return (
    <Icon {...props}>
      <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
      <path d="M12 10.5v5M9.5 13h5" />
    </Icon>
  );
}

export function GearIcon(props: IconProps) {
  return (
    <Icon {...props}>
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.65 1.65 0 0 0 .33 1.82l.06.06a2 2 0 1 1-2.83 2.83l-.06-.06a1.65 1.65 0 0 0-1.82-.33 1.65 1.65 0 0 0-1 1.51V21a2 2 0 1 1-4 0v-.09a1.65 1.65 0 0 0-1.08-1.51 1.65 1.65 0 0 0-1.82.33l-.06.06a2 2 0 1 1-2.83-2.83l.06-.06a1.65 1.65 0 0 0 .33-1.82 1.65 1.65 0 0 0-1.51-1H3a2 2 0 1 1 0-4h.09a1.65 1.65 0 0 0 1.51-1.08 1.65 1.65 0 0 0-.33-1.82l-.06-.06a2 2 0 1 1 2.83-2.83l.06.06a1.65 1.65 0 0 0 1.82.33H9a1.65 1.65 0 0 0 1-1.51V3a2 2 0 1 1 4 0v.09a1.65 1.65 0 0 0 1 1.51 1.65 1.65 0 0 0 1.82-.33l.06-.06a2 2 0 1 1 2.83 2.83l-.06.06a1.65 1.65 0 0 0-.33 1.82V9a1.65 1.65 0 0 0 1.51 1H21a2 2 0 1 1 0 4h-.09a1.65 1.65 0 0 0-1.51 1z" />
    </Icon>
  );
}

export function InfoCircleIcon(props: IconProps) {
  return (
    <Icon {...props}>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 11v5M12 8h.01" />
    </Icon>
  );
}

/** A rounded rectangle split by a vertical line: a file manager window with its side pane. */
export function RevealIcon(props: IconProps) {
  return (
    <Icon {...props}>
      <rect x="3" y="5" width="18" height="14" rx="2" />
      <path d="M9 5v14" />
    </Icon>
  );
}

// ---- Settings: the tab icons, 16 px at 1.8 grid units, and the level check mark.

function TabIcon({ children }: { children: ComponentChildren }) {
  return (
    <Outline class="settings-tab-icon" size={16} strokeWidth={1.8}>
      {children}
    </Outline>
  );
}

function TabGearIcon() {
  return (
    <TabIcon>
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.65 1.65 0 0 0 .33 1.82l.06.06a2 2 0 1 1-2.83 2.83l-.06-.06a1.65 1.65 0 0 0-1.82-.33 1.65 1.65 0 0 0-1 1.51V21a2 2 0 1 1-4 0v-.09A1.65 1.65 0 0 0 9 19.4a1.65 1.65 0 0 0-1.82.33l-.06.06a2 2 0 1 1-2.83-2.83l.06-.06A1.65 1.65 0 0 0 4.68 15a1.65 1.65 0 0 0-1.51-1H3a2 2 0 1 1 0-4h.09A1.65 1.65 0 0 0 4.6 9a1.65 1.65 0 0 0-.33-1.82l-.06-.06a2 2 0 1 1 2.83-2.83l.06.06A1.65 1.65 0 0 0 9 4.68a1.65 1.65 0 0 0 1-1.51V3a2 2 0 1 1 4 0v.09a1.65 1.65 0 0 0 1 1.51 1.65 1.65 0 0 0 1.82-.33l.06-.06a2 2 0 1 1 2.83 2.83l-.06.06A1.65 1.65 0 0 0 19.4 9a1.65 1.65 0 0 0 1.51 1H21a2 2 0 1 1 0 4h-.09a1.65 1.65 0 0 0-1.51 1z" />
    </TabIcon>
  );
}

function TabInfoIcon() {
  return (
    <TabIcon>
      <circle cx="12" cy="12" r="9.5" />
      <path d="M12 11v6" />
      <path d="M12 7.5h.01" />
    </TabIcon>
  );
}

function TabQuestionIcon() {
  return (
    <TabIcon>
      <circle cx="12" cy="12" r="9.5" />
      <path d="M9.2 9.2a2.9 2.9 0 0 1 5.6 1c0 1.9-2.8 2.6-2.8 4" />
      <path d="M12 17.5h.01" />
    </TabIcon>
  );
}

/** The settings tabs' icons, by tab name. */
export const TAB_ICONS: Record<SettingsTab, () => JSX.Element> = {
  general: TabGearIcon,
  about: TabInfoIcon,
  troubleshooting: TabQuestionIcon,
};

export function CheckIcon() {
  return (
    <Outline class="conceal-check" size={20} strokeWidth={2.2} data-check>
      <path d="M5 12.5l4.5 4.5L19 7.5" />
    </Outline>
  );
}
