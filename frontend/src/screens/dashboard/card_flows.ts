// The folder card's other buttons: "Retry failures", the offline volume's "Retry" and "Show in file
// manager".

import { signal } from '@preact/signals';

import { error_text } from '../../lib/error_text';
import { is_not_found } from '../../lib/format';
import { invoke } from '../../shell';
import { BANNER_CLEAR_MS, type Banner } from './banner_state';
import type { DashboardLink } from './dashboard_link';
import type { Selection } from './selection_state';

interface CardParts {
  link: DashboardLink;
  banner: Banner;
  selection: Selection;
}

/** The card's repair and reveal flows; a failure goes to the banner. */
export function create_card_flows({ link, banner, selection }: CardParts) {
  const volumeRecheckBusy = signal(false);

  async function retry_failures_flow(id: number): Promise<void> {
    banner.clear();
    await banner.show_failure_of(invoke('retry_folder_failures', { folderId: id }), undefined, id);
    await link.reload_and_take();
    const folder = selection.selected_folder();
    // A look that finds nothing again says so, or the button would seem to do nothing.
    if (folder?.id === id && is_not_found(folder)) {
      if (banner.text.peek() === '') banner.show(`Still not found at ${folder.path}.`, BANNER_CLEAR_MS, id);
      return;
    }
    if (folder?.id !== id || folder.status !== 'partial_failure') return;
    try {
      await selection.look_again_at(id);
    } catch (error) {
      banner.show(error_text(error), undefined, id);
    }
  }

  async function recheck_volume_flow(): Promise<void> {
    volumeRecheckBusy.value = true;
    try {
      await invoke('clear_volume_status_cache');
      await link.reload();
    } catch (error) {
      banner.show(error_text(error), BANNER_CLEAR_MS);
    } finally {
      volumeRecheckBusy.value = false;
    }
  }

  async function reveal_folder_flow(path: string): Promise<void> {
    await banner.show_failure_of(invoke('reveal_in_finder', { path }));
  }

  return { volumeRecheckBusy, retry_failures_flow, recheck_volume_flow, reveal_folder_flow };
}
