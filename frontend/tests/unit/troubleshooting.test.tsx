import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { create_decode_state, DecodeNamePanel } from '../../src/screens/settings/DecodeNamePanel';
import { OrphanedFoldersPanel } from '../../src/screens/settings/OrphanedFoldersPanel';
import { OrphanFilesPanel } from '../../src/screens/settings/OrphanFilesPanel';
import type { OrphanedFolder, OrphanFile } from '../../src/shell/commands';
import { install_fake_shell, type FakeShell } from '../../src/shell/fake';

let shell: FakeShell;

beforeEach(() => {
  shell = install_fake_shell();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const alert_text = () => screen.queryByRole('alert')?.textContent ?? null;

describe('OrphanedFoldersPanel', () => {
  const orphan = (name: string): OrphanedFolder => ({
    original_path: `/home/u/${name}`,
    display_name: name,
    locked_conceal_bytes: 4096,
    locked_at: '2026-12-01T10:00:00Z',
    locked_file_count: 3,
    locked_dir_count: 0,
    locked_total_bytes: 12,
  });

  it('scans on request only, then lists what it found', async () => {
    shell.hold('scan_for_orphaned_folders');
    render(<OrphanedFoldersPanel />);
    expect(
      screen.getByText(
        'Finds folders previously locked by ZUL but no longer in your manifest. Only folders locked with your current PIN can be recovered.',
      ),
    ).toBeTruthy();
    expect(shell.calls_of('scan_for_orphaned_folders')).toEqual([]);
    fireEvent.click(button('Scan for orphaned folders'));
    expect(button('Scanning…').disabled).toBe(true);
    shell.pending('scan_for_orphaned_folders')[0]!.resolve([orphan('Photos'), orphan('Taxes')]);
    await flush();
    expect(screen.getByText('Found 2 orphaned folders:')).toBeTruthy();
    expect(screen.getByText('/home/u/Taxes')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Scan/ })).toBeNull();
  });

  it('adopting disables every Adopt; the last adoption leads to "Scan again"', async () => {
    const onAdopted = vi.fn();
    shell.answer('scan_for_orphaned_folders', [orphan('Photos')]);
    shell.hold('adopt_orphaned_folder');
    render(<OrphanedFoldersPanel onAdopted={onAdopted} />);
    fireEvent.click(button('Scan for orphaned folders'));
    await flush();
    expect(screen.getByText('Found 1 orphaned folder:')).toBeTruthy();
    fireEvent.click(button('Adopt'));
    expect(button('Adopting…').disabled).toBe(true);
    expect(shell.calls_of('adopt_orphaned_folder')).toEqual([{ originalPath: '/home/u/Photos' }]);
    shell.pending('adopt_orphaned_folder')[0]!.resolve(5);
    await flush();
    expect(onAdopted).toHaveBeenCalledTimes(1);
    expect(screen.getByText('No orphaned folders found.')).toBeTruthy();
    expect(button('Scan again').disabled).toBe(false);
  });

  it('a folder moved from its recorded place shows where it is now and is adopted from there', async () => {
    const moved = { ...orphan('Secret'), original_path: '/home/u/Work/Secret', current_path: '/home/u/Work2/Secret' };
    shell.answer('scan_for_orphaned_folders', [moved, { ...orphan('Photos'), current_path: '/home/u/Photos' }]);
    shell.hold('adopt_orphaned_folder');
    render(<OrphanedFoldersPanel />);
    fireEvent.click(button('Scan for orphaned folders'));
    await flush();
    expect(screen.getByText('/home/u/Work/Secret')).toBeTruthy();
    expect(screen.getByText('Now at /home/u/Work2/Secret')).toBeTruthy();
    expect(document.querySelectorAll('[data-orphaned-now]')).toHaveLength(1);
    fireEvent.click(screen.getAllByRole('button', { name: 'Adopt' })[0]!);
    expect(shell.calls_of('adopt_orphaned_folder')).toEqual([{ originalPath: '/home/u/Work2/Secret' }]);
    shell.pending('adopt_orphaned_folder')[0]!.resolve(7);
    await flush();
    expect(screen.queryByText('/home/u/Work/Secret')).toBeNull();
  });

  it('a refused adoption keeps the entry and shows the text; the next action clears it', async () => {
    shell.answer('scan_for_orphaned_folders', [orphan('Photos'), orphan('Taxes')]);
    shell.fail('adopt_orphaned_folder', 'Folder /home/u/Photos is already managed');
    render(<OrphanedFoldersPanel />);
    fireEvent.click(button('Scan for orphaned folders'));
    await flush();
    fireEvent.click(screen.getAllByRole('button', { name: 'Adopt' })[0]!);
    await flush();
    expect(alert_text()).toBe('Folder /home/u/Photos is already managed');
    expect(screen.getByText('Found 2 orphaned folders:')).toBeTruthy();
    shell.hold('adopt_orphaned_folder');
    fireEvent.click(screen.getAllByRole('button', { name: 'Adopt' })[1]!);
    expect(alert_text()).toBeNull();
  });

  it('a failed scan shows its text and keeps what was shown', async () => {
    shell.answer('scan_for_orphaned_folders', []);
    render(<OrphanedFoldersPanel />);
    fireEvent.click(button('Scan for orphaned folders'));
    await flush();
    shell.fail('scan_for_orphaned_folders', 'No PIN set');
    fireEvent.click(button('Scan again'));
    await flush();
    expect(alert_text()).toBe('No PIN set');
    expect(screen.getByText('No orphaned folders found.')).toBeTruthy();
  });
});

describe('OrphanFilesPanel', () => {
  const FOLDERS = [
    { id: 3, display_name: 'Photos' },
    { id: 4, display_name: 'Taxes' },
  ];
  const file = (n: number): OrphanFile => ({ ciphered_path: `/home/u/Photos/ENC${n}`, deciphered_name: `photo-${n}.jpg` });

  async function scanned(files: OrphanFile[]): Promise<void> {
    shell.answer('scan_folder_for_orphan_files', files);
    render(<OrphanFilesPanel folders={FOLDERS} />);
    fireEvent.click(button('Scan'));
    await flush();
  }

  const rows = () => [...document.querySelectorAll('[data-ciphered-path]')].map((r) => r.getAttribute('data-ciphered-path'));

  it('with no folder the list is empty and Scan stays disabled', () => {
    render(<OrphanFilesPanel folders={[]} />);
    expect((screen.getByLabelText('Folder to scan') as HTMLSelectElement).options).toHaveLength(0);
    expect(button('Scan').disabled).toBe(true);
  });

  it('scans the first folder unless another is chosen', async () => {
    await scanned([file(1)]);
    fireEvent.change(screen.getByLabelText('Folder to scan'), { target: { value: '4' } });
    fireEvent.click(button('Scan'));
    await flush();
    expect(shell.calls_of('scan_folder_for_orphan_files')).toEqual([{ folderId: 3 }, { folderId: 4 }]);
    expect(screen.getByText('Found 1 orphan file')).toBeTruthy();
  });

  it('a failed scan shows its text and no results', async () => {
    await scanned([file(1), file(2)]);
    shell.fail('scan_folder_for_orphan_files', 'Folder path /home/u/Photos does not exist on disk (mount offline?)');
    fireEvent.click(button('Scan'));
    await flush();
    expect(alert_text()).toBe('Folder path /home/u/Photos does not exist on disk (mount offline?)');
    expect(rows()).toEqual([]);
  });

  it('"Recover all" renames one file after another, goes on after a failure and sums up', async () => {
    await scanned([file(1), file(2), file(3)]);
    expect(screen.getByText('Found 3 orphan files')).toBeTruthy();
    shell.hold('recover_orphan_file');
    fireEvent.click(button('Recover all'));
    await flush();
    for (const [k, outcome] of (['ok', 'fail', 'ok'] as const).entries()) {
      // Strictly one request at a time.
      expect(shell.pending('recover_orphan_file')).toHaveLength(1);
      expect(shell.calls_of('recover_orphan_file')).toHaveLength(k + 1);
      expect(button(`Renaming ${k + 1} / 3…`).disabled).toBe(true);
      expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe(String(Math.round(((k + 1) / 3) * 100)));
      const call = shell.pending('recover_orphan_file')[0]!;
      expect(call.args).toEqual({ cipheredPath: `/home/u/Photos/ENC${k + 1}` });
      if (outcome === 'ok') call.resolve(`/home/u/Photos/photo-${k + 1}.jpg`);
      else call.reject('Not renamed: /home/u/Photos/photo-2.jpg already exists, and ZUL never overwrites anything.');
      await flush();
    }
    expect(screen.getByText('Recovered 2 of 3 files.')).toBeTruthy();
    expect(rows()).toEqual(['/home/u/Photos/ENC2']);
    expect(screen.getByText("1 file couldn't be renamed:")).toBeTruthy();
    expect(screen.getAllByText('/home/u/Photos/ENC2')).toHaveLength(2);
    expect(screen.getByText('Not renamed: /home/u/Photos/photo-2.jpg already exists, and ZUL never overwrites anything.')).toBeTruthy();
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(button('Recover all').disabled).toBe(false);
  });

  it('"Recover all" over one file that succeeds leaves no results block', async () => {
    shell.answer('recover_orphan_file', '/home/u/Photos/photo-1.jpg');
    await scanned([file(1)]);
    fireEvent.click(button('Recover all'));
    await flush();
    expect(screen.getByText('Recovered 1 of 1 file.')).toBeTruthy();
    expect(screen.queryByText(/orphan file/)).toBeNull();
    expect(screen.queryByText(/couldn't be renamed/)).toBeNull();
  });

  it('"Rename" takes one file; a failure shows its text and keeps the file', async () => {
    await scanned([file(1), file(2)]);
    shell.answer('recover_orphan_file', '/home/u/Photos/photo-2.jpg');
    fireEvent.click(screen.getAllByRole('button', { name: 'Rename' })[1]!);
    await flush();
    expect(shell.calls_of('recover_orphan_file')).toEqual([{ cipheredPath: '/home/u/Photos/ENC2' }]);
    expect(rows()).toEqual(['/home/u/Photos/ENC1']);
    shell.fail('recover_orphan_file', 'Decode failed: Base64 decode failed: invalid symbol');
    fireEvent.click(button('Rename'));
    await flush();
    expect(alert_text()).toBe('Decode failed: Base64 decode failed: invalid symbol');
    expect(rows()).toEqual(['/home/u/Photos/ENC1']);
  });

  it('a panel that goes sends no more renames', async () => {
    await scanned([file(1), file(2)]);
    shell.hold('recover_orphan_file');
    fireEvent.click(button('Recover all'));
    await flush();
    cleanup();
    shell.pending('recover_orphan_file')[0]!.resolve('/home/u/Photos/photo-1.jpg');
    await flush();
    expect(shell.calls_of('recover_orphan_file')).toHaveLength(1);
  });
});

describe('DecodeNamePanel', () => {
  const field = () => screen.getByPlaceholderText('Paste encoded name or /full/path') as HTMLInputElement;
  const type = (text: string) => fireEvent.input(field(), { target: { value: text } });

  it.each([
    ['a full path by its last component, a backslash included', '  /home/u/Photos/Ab\\Cd  ', 'Ab\\Cd', true],
    ['a bare name whole', 'AbCd', 'AbCd', false],
    ['a text with backslashes whole (not a full path here)', 'C:\\Photos\\AbCd', 'C:\\Photos\\AbCd', false],
  ])('decodes %s', async (_name, input, encoded, renamable) => {
    shell.answer('decode_filename', 'holiday.jpg');
    render(<DecodeNamePanel state={create_decode_state()} />);
    type(input);
    fireEvent.click(button('Identify'));
    await flush();
    expect(shell.calls_of('decode_filename')).toEqual([{ encoded }]);
    expect(screen.getByText('Original name:')).toBeTruthy();
    expect(screen.getByText('holiday.jpg')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Rename file in place' }) !== null).toBe(renamable);
  });

  it('blanks enable Identify; the empty answer shows nothing', async () => {
    shell.answer('decode_filename', '');
    render(<DecodeNamePanel state={create_decode_state()} />);
    expect(button('Identify').disabled).toBe(true);
    type('   ');
    expect(button('Identify').disabled).toBe(false);
    fireEvent.click(button('Identify'));
    await flush();
    expect(shell.calls_of('decode_filename')).toEqual([{ encoded: '' }]);
    expect(screen.queryByText('Original name:')).toBeNull();
    expect(alert_text()).toBeNull();
  });

  it('a name that does not decode shows the text', async () => {
    const text = "Couldn't decode 'AbCd~': Base64 decode failed: invalid symbol. Either the name isn't ZUL-encoded, or it was encoded with a different PIN.";
    shell.fail('decode_filename', text);
    render(<DecodeNamePanel state={create_decode_state()} />);
    type('AbCd~');
    fireEvent.click(button('Identify'));
    await flush();
    expect(alert_text()).toBe(text);
  });

  it('renames in place: the box reads "Renamed to", the field empties, Identify is disabled', async () => {
    shell.answer('decode_filename', 'holiday.jpg');
    shell.hold('recover_orphan_file');
    render(<DecodeNamePanel state={create_decode_state()} />);
    type('/home/u/Photos/AbCd');
    fireEvent.click(button('Identify'));
    await flush();
    fireEvent.click(button('Rename file in place'));
    expect(button('Renaming…').disabled).toBe(true);
    expect(button('Working…').disabled).toBe(true);
    expect(shell.calls_of('recover_orphan_file')).toEqual([{ cipheredPath: '/home/u/Photos/AbCd' }]);
    shell.pending('recover_orphan_file')[0]!.resolve('/home/u/Photos/holiday.jpg');
    await flush();
    expect(screen.getByText('Original name:')).toBeTruthy();
    expect(screen.getByText('Renamed to /home/u/Photos/holiday.jpg')).toBeTruthy();
    expect(field().value).toBe('');
    expect(button('Identify').disabled).toBe(true);
    expect(screen.queryByRole('button', { name: 'Rename file in place' })).toBeNull();
  });

  it('a failed rename shows the text and keeps the result and the button', async () => {
    shell.answer('decode_filename', 'holiday.jpg');
    shell.fail('recover_orphan_file', 'Not renamed: /home/u/Photos/holiday.jpg already exists, and ZUL never overwrites anything.');
    render(<DecodeNamePanel state={create_decode_state()} />);
    type('/home/u/Photos/AbCd');
    fireEvent.click(button('Identify'));
    await flush();
    fireEvent.click(button('Rename file in place'));
    await flush();
    expect(alert_text()).toBe('Not renamed: /home/u/Photos/holiday.jpg already exists, and ZUL never overwrites anything.');
    expect(screen.getByText('holiday.jpg')).toBeTruthy();
    expect(button('Rename file in place').disabled).toBe(false);
  });
});
