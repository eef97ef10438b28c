// The selected folder, the armed remove button, and the failure details of a partial-failure folder.

import { signal } from '@preact/signals';

import { invoke } from '../../shell';
import type { FailureRecord, FolderView } from '../../shell/commands';
import type { DashboardLink } from './dashboard_link';

export type Selection = ReturnType<typeof create_selection>;

/** The selection and what hangs on it; the folders are those the link reads. */
export function create_selection(link: DashboardLink) {
  const selectedFolderId = signal<number | null>(null);
  /** The folder whose remove button has had its first click. */
  const confirmRemoveId = signal<number | null>(null);
  const failureDetails = signal<FailureRecord[]>([]);
  const failureDetailsOpen = signal(false);

  function selected_folder(): FolderView | undefined {
    return link.folder_by_id(selectedFolderId.peek());
  }

  /** Selects a folder (or none); a change disarms the remove button. */
  function select(id: number | null): void {
    if (selectedFolderId.peek() === id) return;
    selectedFolderId.value = id;
    confirmRemoveId.value = null;
  }

  /** Nothing selected and folders listed: the first one becomes selected. */
  function apply_selection_rule(): void {
    const first = link.folders()[0];
    if (selectedFolderId.peek() === null && first !== undefined) select(first.id);
  }

  // Each look numbers its request, so the answer for an earlier selection never lands on a later one.
  let detailsRequest = 0;

  /** Asks for the failures of the selected folder when it is a partial failure, else shows none. */
  async function look_at_selected(): Promise<void> {
    const request = ++detailsRequest;
    const folder = selected_folder();
    if (!folder || folder.status !== 'partial_failure') {
      failureDetails.value = [];
      failureDetailsOpen.value = false;
      return;
    }
    let list: FailureRecord[];
    try {
      list = await invoke('describe_folder_failures', { folderId: folder.id });
    } catch {
      list = [];
    }
    if (request === detailsRequest) failureDetails.value = list;
  }

  /** Asks again for the failures of folder `id`; rejects with the program's error text. */
  async function look_again_at(id: number): Promise<void> {
    const request = ++detailsRequest;
    const list = await invoke('describe_folder_failures', { folderId: id });
    if (request === detailsRequest) failureDetails.value = list;
  }

  function toggle_failure_details(): void {
    failureDetailsOpen.value = !failureDetailsOpen.peek();
  }

  return {
    selectedFolderId,
    confirmRemoveId,
    failureDetails,
    failureDetailsOpen,
    selected_folder,
    select,
    apply_selection_rule,
    look_at_selected,
    look_again_at,
    toggle_failure_details,
  };
}
