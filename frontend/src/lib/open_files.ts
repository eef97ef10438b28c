// The open-files warning's grouping: one group per program, in the user's locale order.

import type { OpenFileHolder } from '../shell/commands';
import { last_path_component } from './paths';

export const UNKNOWN_PROCESS = 'Unknown';

export interface OpenFileGroup {
  process: string;
  entries: OpenFileHolder[];
}

/** Groups by program (an empty name counts as "Unknown"); entries keep their order inside a group. */
export function group_open_files(list: readonly OpenFileHolder[]): OpenFileGroup[] {
  const groups = new Map<string, OpenFileHolder[]>();
  for (const entry of list) {
    const name = entry.process === '' ? UNKNOWN_PROCESS : entry.process;
    let group = groups.get(name);
    if (!group) groups.set(name, (group = []));
    group.push(entry);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([process, entries]) => ({ process, entries }));
}

export function open_files_sentence(n: number): string {
  return n === 1
    ? `${n} file is open in another app. Locking now may cause it to lose access.`
    : `${n} files are open in other apps. Locking now may cause them to lose access.`;
}

/** The folders a quit would interrupt: "1 folder is being locked right now." and the like. */
export function transition_sentence(n: number, doing: 'locked' | 'unlocked'): string {
  return `${n === 1 ? `${n} folder is` : `${n} folders are`} being ${doing} right now.`;
}

export function unlocked_folders_sentence(n: number): string {
  return n === 1
    ? '1 folder is currently unlocked. Quit ZUL without locking it and its contents will stay visible to anyone using your computer.'
    : `${n} folders are currently unlocked. Quit ZUL without locking them and their contents will stay visible to anyone using your computer.`;
}

/**
 * One entry under its program's name: the check names the folder, never the held file, so the line says
 * "A file in Notes" rather than showing the folder's name as if it were the file.
 */
export function open_file_line(folderPath: string): string {
  return `A file in ${last_path_component(folderPath)}`;
}
