// The dashboard's state: its parts (the link to the root, the banner, the progress entries, the
// selection, the open-files warning, the recovery notice) and the flows behind its buttons, composed.
// DashboardScreen creates one per showing (so selection, progress, banner and dialogs start afresh each
// time the dashboard is shown) and tells it of every drawing.

import { effect, signal } from '@preact/signals';
import { createRef } from 'preact';

import { AUTO_RELOCK_TICK_MS } from '../../lib/relock';
import { subscribe } from '../../shell';
import type { Alive, Latest } from '../../ui/hooks';
import { create_banner } from './banner_state';
import { create_card_flows } from './card_flows';
import { create_dashboard_link, type DashboardInputs } from './dashboard_link';
import { create_lock_flows } from './lock_flows';
import { create_open_files_warning } from './open_files_warning';
import { create_progress } from './progress_state';
import { create_recovered_toast } from './RecoveredToast';
import { create_remove_flow } from './remove_flow';
import { create_selection } from './selection_state';
import { create_unlock_flows } from './unlock_flows';

export type DashboardState = ReturnType<typeof create_dashboard_state>;

/** One showing of the dashboard; `props` are the latest it was given, `alive` turns false when it goes. */
export function create_dashboard_state(props: Latest<DashboardInputs>, alive: Alive) {
  const link = create_dashboard_link(props, alive);
  const banner = create_banner();
  const progress = create_progress(link);
  const selection = create_selection(link);
  const warning = create_open_files_warning();
  const toast = create_recovered_toast();
  const parts = { link, banner, progress, selection, warning };
  // Every countdown on screen is worked out again at each tick.
  const clockTick = signal(0);
  /** The dashboard's outermost element, once drawn: where the focus is kept. */
  const root = createRef<HTMLDivElement>();

  /** Registers the listeners and starts the one-second clock; returns the function that stops them. */
  function start(): () => void {
    const subscriptions = [
      subscribe('lock-progress', progress.on_lock_progress),
      subscribe('folder-stats-updated', () => void link.reload()),
      subscribe('tray-lock-all', () => void link.reload()),
      subscribe('folder-healed', toast.on_folder_healed),
    ];
    // A message about one folder never stays over another folder's card.
    const stopBannerWatch = effect(() => banner.shown_folder(selection.selectedFolderId.value));
    // One timer serves every countdown on screen.
    const clock = setInterval(() => {
      clockTick.value = clockTick.peek() + 1;
    }, AUTO_RELOCK_TICK_MS);
    return () => {
      stopBannerWatch();
      clearInterval(clock);
      toast.end();
      banner.end();
      link.end();
      for (const unsubscribe of subscriptions) unsubscribe();
    };
  }

  return {
    ...parts,
    toast,
    clockTick,
    root,
    lock: create_lock_flows({ ...parts, alive }),
    unlock: create_unlock_flows(parts),
    remove: create_remove_flow(parts),
    card: create_card_flows(parts),
    start,
  };
}
