// The dashboard against the real back end, with real folders on disk: adding and locking, unlocking for
// a while, the open-files warning, removal, the busy refusal, and the look with three folders.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { measure, short_of_ratio } from './contrast.mjs';
import { assert_same_tree, bridge_call, end_process, make_tree, until, with_stored_pin } from './harness.mjs';

const PIN = '1234';
const BUSY = 'Another ZUL operation is already running.';

/** A folder of `count` small files in two subfolders. */
function many_files(count) {
  const files = {};
  for (let i = 0; i < count; i++) files[`${i % 2 ? 'sub-a' : 'sub-b'}/file-${i}.txt`] = `contents of file ${i}\n`.repeat(20);
  return files;
}

/** The app with the PIN stored, then whatever else `prepare` sets up. */
const with_app = (prepare, body) => with_stored_pin(PIN, prepare, body);

/** Enters the PIN on the lock screen; resolves once the dashboard shows. */
async function enter_pin(page) {
  await page.locator('[data-screen="auth"]').waitFor();
  const field = page.getByPlaceholder('PIN');
  await field.waitFor({ timeout: 30000 }).catch(() => {
    throw new Error('the lock screen shows no PIN field, so the dashboard cannot be reached');
  });
  await field.fill(PIN);
  await field.press('Enter');
  await page.locator('[data-screen="dashboard"]').waitFor();
}

/** Opens the page and enters the PIN; resolves once the dashboard shows. */
async function open_dashboard(app, options) {
  const page = await app.open(options);
  await enter_pin(page);
  return page;
}

/** Waits until every animation and transition that ends has ended, then keeps a screenshot. */
async function look(app, page, name) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
  );
  return app.screenshot(page, name);
}

const sidebar = (page) => page.getByTestId('folder-sidebar');
const add_folder_button = (page) => sidebar(page).getByRole('button', { name: 'Add Folder' });
const card = (page) => page.getByTestId('folder-card');
const status_word = (page) => card(page).locator('.dash-status-word');
const banner = (page) => page.getByTestId('banner');
const card_value = (page, label) =>
  card(page).locator('.dash-card-row', { has: page.locator('.dash-card-row-label', { hasText: label }) }).locator('.dash-card-row-value');

/** Records every text the progress line and the row sublines show, including ones replaced at once. */
async function record_progress_texts(page) {
  await page.evaluate(() => {
    const SHOWN = '.dash-progress-text, .dash-row-subline';
    window.__seen = new Set();
    const inside = (node) => (node.nodeType === Node.TEXT_NODE ? node.parentElement : node)?.closest?.(SHOWN);
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'characterData') {
          if (!inside(r.target)) continue;
          if (r.oldValue !== null) window.__seen.add(r.oldValue);
          window.__seen.add(r.target.textContent);
          continue;
        }
        for (const n of r.addedNodes) {
          if (inside(n)) window.__seen.add(n.textContent);
          if (n.querySelectorAll) for (const d of n.querySelectorAll(SHOWN)) window.__seen.add(d.textContent);
        }
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true, characterDataOldValue: true });
  });
  return () => page.evaluate(() => [...window.__seen]);
}

test('adding a folder shows "Starting lock…", a count, then "Locked"; the folder is concealed and counted', async () => {
  await with_app(null, async (app) => {
    const docs = join(app.home.env.HOME, 'Docs');
    const original = make_tree(docs, many_files(400));
    const page = await open_dashboard(app);
    await page.getByText('Add your first folder').waitFor();
    await look(app, page, 'dashboard-first-folder');
    const seen = await record_progress_texts(page);
    await app.test_endpoint(page, '/test/picker', { path: docs });
    await add_folder_button(page).click();
    await status_word(page).filter({ hasText: /^Locked$/ }).waitFor({ timeout: 30000 });
    const texts = await seen();
    assert.ok(texts.includes('Starting lock…'), `shown: ${texts.join(' | ')}`);
    assert.ok(texts.some((t) => /^\d+ \/ 400 files$/.test(t)), `shown: ${texts.join(' | ')}`);
    assert.equal(await page.locator('.dash-header-name').textContent(), 'Docs');
    assert.equal(existsSync(docs), false, 'the folder is still visible under its name');
    // The counts arrive with "folder-stats-updated": the user's 400 files in their two folders, neither the
    // recovery file nor the root itself.
    await card_value(page, 'Contents').filter({ hasText: /^\d+ files, \d+ folders$/ }).waitFor({ timeout: 30000 });
    const [view] = bridge_call(app.home.env, 'get_app_state').folders;
    assert.equal(view.status, 'locked');
    assert.deepEqual([view.locked_file_count, view.locked_dir_count], [400, 2], JSON.stringify(view));
    assert.equal(
      await card_value(page, 'Contents').textContent(),
      `${view.locked_file_count} files, ${view.locked_dir_count} folders`,
    );
    assert.notEqual(await card_value(page, 'Size').textContent(), '—');
    assert.equal(await page.getByTestId('folder-progress').count(), 0);
    assert.equal(original.size, 400);
  });
});

/** Samples, on every frame, the progress text and how much of its track the bar fills (in per cent). */
async function record_progress_frames(page) {
  await page.evaluate(() => {
    window.__frames = [];
    const tick = () => {
      const text = document.querySelector('.dash-progress-text')?.textContent;
      const bar = document.querySelector('.dash-progress-bar');
      const track = document.querySelector('.dash-progress-track');
      if (text && bar && track && !bar.classList.contains('animate-pulse')) {
        const width = (bar.getBoundingClientRect().width / track.getBoundingClientRect().width) * 100;
        const last = window.__frames.at(-1);
        if (!last || last.text !== text || Math.abs(last.width - width) > 0.01) window.__frames.push({ text, width });
      }
      requestAnimationFrame(tick);
    };
    tick();
  });
  return () => page.evaluate(() => window.__frames);
}

test('while a large folder locks, the bar fills exactly the share that its count reads, frame by frame', async () => {
  await with_app(null, async (app) => {
    const docs = join(app.home.env.HOME, 'Large');
    make_tree(docs, many_files(6000));
    const page = await open_dashboard(app);
    const frames = await record_progress_frames(page);
    await app.test_endpoint(page, '/test/picker', { path: docs });
    await add_folder_button(page).click();
    await status_word(page).filter({ hasText: /^Locked$/ }).waitFor({ timeout: 60000 });
    const seen = await frames();
    const counts = seen.filter((f) => /^\d+ \/ 6000 files$/.test(f.text));
    assert.ok(new Set(counts.map((f) => f.text)).size >= 3, `too few counts to compare: ${JSON.stringify(seen)}`);
    for (const { text, width } of counts) {
      const [done, , total] = text.split(' ').map(Number);
      const share = Math.round((done / total) * 100);
      assert.ok(Math.abs(width - share) <= 0.5, `"${text}" over a bar ${width.toFixed(1)} % full (${share} % expected)`);
    }
  });
});

test('a cancelled picker changes nothing; the same folder again, a file and the home folder show the refusal', async () => {
  await with_app(null, async (app) => {
    const home = app.home.env.HOME;
    const docs = join(home, 'Docs');
    make_tree(docs, { 'a.txt': 'a' });
    writeFileSync(join(home, 'note.txt'), 'just a file');
    const page = await open_dashboard(app);

    await app.test_endpoint(page, '/test/picker', { path: null });
    const picked = page.waitForResponse((r) => r.url().endsWith('/invoke') && r.request().postData()?.includes('"dialog:open"'));
    await add_folder_button(page).click();
    assert.equal((await (await picked).json()).ok, null);
    assert.equal(await banner(page).count(), 0);
    assert.equal(await page.getByText('No folders yet').count(), 1);
    assert.deepEqual(bridge_call(app.home.env, 'get_app_state').folders, []);

    // Added without a lock, so that adding it again meets the list's own refusal.
    const id = bridge_call(app.home.env, 'add_folder', { path: docs });
    await page.reload();
    await enter_pin(page);
    await card(page).waitFor();

    const refusals = [
      [docs, /^SQLite error: UNIQUE constraint failed/],
      [join(home, 'note.txt'), /^Path is not a directory$/],
      [home, /^Cannot lock your home directory$/],
    ];
    for (const [path, text] of refusals) {
      await app.test_endpoint(page, '/test/picker', { path });
      await add_folder_button(page).click();
      await banner(page).waitFor();
      const shown = await banner(page).textContent();
      assert.match(shown, text);
      assert.equal(await banner(page).getAttribute('role'), 'alert');
      await look(app, page, `dashboard-add-refused-${path === docs ? 'same' : path === home ? 'home' : 'file'}`);
      // The add flow's refusal leaves after 4 s.
      await banner(page).waitFor({ state: 'detached', timeout: 30000 });
    }
    const folders = bridge_call(app.home.env, 'get_app_state').folders;
    assert.deepEqual(folders.map((f) => [f.id, f.status]), [[id, 'unlocked']]);
    assert.equal(await page.getByTestId('folder-progress').count(), 0);
    assert.equal(existsSync(join(docs, 'a.txt')), true);
  });
});

test('unlocking for 15 min shows the session and the status bar, and gives back every file unchanged', async () => {
  let docs;
  let original;
  const prepare = (home) => {
    docs = join(home.env.HOME, 'Docs');
    original = make_tree(docs, { 'a.txt': 'alpha\n', 'deep/b.bin': Buffer.from([0, 1, 2, 255, 254]), 'deep/er/c.md': '# c\n'.repeat(3000) });
    const id = bridge_call(home.env, 'add_folder', { path: docs });
    bridge_call(home.env, 'lock_folder', { folderId: id });
    assert.equal(existsSync(docs), false);
  };
  await with_app(prepare, async (app) => {
    const page = await open_dashboard(app);
    await status_word(page).filter({ hasText: /^Locked$/ }).waitFor();
    await card(page).getByRole('button', { name: 'Unlock', exact: true }).click();
    const dialog = page.locator('[data-dialog="unlock"]');
    await dialog.getByRole('button', { name: '15 min' }).click();
    await dialog.getByRole('button', { name: 'Unlock', exact: true }).click();
    await status_word(page).filter({ hasText: /^Unlocked$/ }).waitFor({ timeout: 30000 });
    assert.equal(await dialog.count(), 0);
    await card_value(page, 'Session').filter({ hasText: /^1[45]m \d+s remaining$/ }).waitFor();
    assert.match(await page.locator('.dash-row-subline').first().textContent(), /^1[45]m \d+s$/);
    await page.getByTestId('status-bar').filter({ hasText: '1 unlocked — next relock in 15m' }).waitFor();
    assert_same_tree(docs, original);
    await look(app, page, 'dashboard-unlocked-15min');
  });
});

test('with a file held open by another program, "Lock Now" shows the warning and "Go Back" leaves the folder alone', async () => {
  let docs;
  let original;
  const prepare = (home) => {
    docs = join(home.env.HOME, 'Docs');
    original = make_tree(docs, { 'held.log': 'held open\n', 'other.txt': 'x' });
    bridge_call(home.env, 'add_folder', { path: docs });
  };
  await with_app(prepare, async (app) => {
    const holder = spawn('tail', ['-f', join(docs, 'held.log')], { stdio: 'ignore' });
    try {
      await until('tail to open the file', () => readdirSync(`/proc/${holder.pid}/fd`).length > 3);
      const page = await open_dashboard(app);
      await card(page).getByRole('button', { name: 'Lock Now' }).click();
      const warning = page.locator('[data-dialog="exit-scan"]');
      await warning.getByText('Files Still Open').waitFor();
      await warning.getByText('tail', { exact: true }).waitFor();
      assert.equal(await warning.getByRole('button', { name: 'Quit Without Locking' }).count(), 0);
      await look(app, page, 'dashboard-open-files-warning');
      await warning.getByRole('button', { name: 'Go Back' }).click();
      await warning.waitFor({ state: 'detached' });
      assert.equal(await status_word(page).textContent(), 'Unlocked');
      assert.equal(await banner(page).count(), 0);
      assert.equal(await page.getByTestId('folder-progress').count(), 0);
      assert_same_tree(docs, original);
      assert.equal(bridge_call(app.home.env, 'get_app_state').folders[0].status, 'unlocked');
    } finally {
      await end_process(holder);
    }
  });
});

test('"Unlock & Remove from ZUL" twice leaves the folder plain on disk and off the list', async () => {
  let docs;
  let original;
  const prepare = (home) => {
    docs = join(home.env.HOME, 'Docs');
    original = make_tree(docs, { 'a.txt': 'alpha', 'sub/b.txt': 'beta' });
    const id = bridge_call(home.env, 'add_folder', { path: docs });
    bridge_call(home.env, 'lock_folder', { folderId: id });
  };
  await with_app(prepare, async (app) => {
    const page = await open_dashboard(app);
    await status_word(page).filter({ hasText: /^Locked$/ }).waitFor();
    await card(page).getByRole('button', { name: 'Unlock & Remove from ZUL' }).click();
    const armed = card(page).getByRole('button', { name: 'Click again to confirm removal' });
    await armed.waitFor();
    assert.equal(bridge_call(app.home.env, 'get_app_state').folders.length, 1);
    await armed.click();
    await page.getByText('Add your first folder').waitFor({ timeout: 30000 });
    assert.equal(await page.getByText('No folders yet').count(), 1);
    assert.deepEqual(bridge_call(app.home.env, 'get_app_state').folders, []);
    assert_same_tree(docs, original);
    assert.ok(statSync(docs).isDirectory());
  });
});

test('a lock while another process holds the operation lock shows the red busy banner and no progress', async () => {
  let docs;
  const prepare = (home) => {
    docs = join(home.env.HOME, 'Docs');
    make_tree(docs, { 'a.txt': 'alpha' });
    bridge_call(home.env, 'add_folder', { path: docs });
  };
  await with_app(prepare, async (app) => {
    const holder = await hold_operation_lock(join(app.home.dataDir, 'zul.lock'));
    try {
      const page = await open_dashboard(app);
      await card(page).getByRole('button', { name: 'Lock Now' }).click();
      await banner(page).waitFor();
      const text = await banner(page).textContent();
      assert.ok(text.startsWith(`IO error: ${BUSY}`), text);
      assert.equal(await banner(page).getAttribute('role'), 'alert');
      assert.equal(await banner(page).evaluate((el) => el.classList.contains('dash-banner-error')), true);
      assert.equal(await page.getByTestId('folder-progress').count(), 0);
      assert.equal(await page.locator('.dash-row-subline').count(), 0);
      assert.equal(await status_word(page).textContent(), 'Unlocked');
      assert.ok(existsSync(join(docs, 'a.txt')));
      await look(app, page, 'dashboard-busy-banner');
      // "Lock All" passes the refusal on bare: it shows as information.
      await sidebar(page).getByRole('button', { name: 'Lock All' }).click();
      await banner(page).and(page.locator('.banner-info')).waitFor();
      assert.ok((await banner(page).textContent()).startsWith(BUSY));
      assert.equal(await banner(page).getAttribute('role'), 'status');
      await look(app, page, 'dashboard-busy-banner-info');
    } finally {
      await end_process(holder);
    }
  });
});

test('a folder added while another operation holds the lock waits for it, says so in plain words, then locks', async () => {
  await with_app(null, async (app) => {
    const docs = join(app.home.env.HOME, 'Docs');
    const original = make_tree(docs, { 'a.txt': 'alpha', 'sub/b.txt': 'beta' });
    const holder = await hold_operation_lock(join(app.home.dataDir, 'zul.lock'));
    const page = await open_dashboard(app);
    try {
      await app.test_endpoint(page, '/test/picker', { path: docs });
      await add_folder_button(page).click();
      const waiting = banner(page).filter({ hasText: '“Docs” is locked as soon as ZUL has finished' });
      await waiting.waitFor();
      const text = await banner(page).textContent();
      assert.equal(text, `${BUSY} “Docs” is locked as soon as ZUL has finished locking the unlocked folders…`);
      assert.doesNotMatch(text, /pid|2026|folder_id|relock_all/);
      assert.equal(await banner(page).getAttribute('role'), 'status');
      assert.equal(await page.getByTestId('folder-progress').textContent(), 'Starting lock…');
      assert.ok(existsSync(join(docs, 'a.txt')));
      await look(app, page, 'dashboard-first-lock-waits');
    } finally {
      await end_process(holder);
    }
    await status_word(page).filter({ hasText: /^Locked$/ }).waitFor({ timeout: 30000 });
    assert.equal(await banner(page).count(), 0);
    assert.equal(existsSync(docs), false, 'the folder is still visible under its name');
    assert.equal(bridge_call(app.home.env, 'get_app_state').folders[0].status, 'locked');
    assert.equal(original.size, 2);
  });
});

test('a locked folder whose files are gone reads "Not Found", says what to do, and leaves the list', async () => {
  let docs;
  const prepare = (home) => {
    docs = join(home.env.HOME, 'Gone');
    make_tree(docs, { 'a.txt': 'alpha' });
    const id = bridge_call(home.env, 'add_folder', { path: docs });
    bridge_call(home.env, 'lock_folder', { folderId: id });
    const hidden = readdirSync(home.env.HOME).find((n) => n.endsWith('.noindex'));
    rmSync(join(home.env.HOME, hidden), { recursive: true });
    assert.equal(bridge_call(home.env, 'retry_folder_failures', { folderId: id }).summary, 'NotFound');
  };
  await with_app(prepare, async (app) => {
    for (const colorScheme of ['light', 'dark']) {
      const page = await open_dashboard(app, { colorScheme });
      await status_word(page).filter({ hasText: /^Not Found$/ }).waitFor();
      // What is known (where it was) and what works: looking again, and removing it from the list.
      assert.equal(await card_value(page, 'Last seen at').textContent(), docs);
      assert.equal(await card_value(page, 'Contents').count(), 0);
      assert.equal(await card(page).locator('.dash-failed-count').count(), 0);
      await card(page).getByRole('button', { name: 'Retry', exact: true }).click();
      await banner(page).filter({ hasText: `Still not found at ${docs}.` }).waitFor({ timeout: 15000 });
      await look(app, page, `dashboard-not-found-${colorScheme}`);
      if (colorScheme === 'dark') {
        await card(page).getByRole('button', { name: 'Remove from ZUL' }).click();
        await card(page).getByRole('button', { name: 'Click again to confirm removal' }).click();
        await page.getByText('Add your first folder').waitFor({ timeout: 30000 });
        assert.deepEqual(bridge_call(app.home.env, 'get_app_state').folders, []);
      }
      await page.close();
    }
  });
});

test('three folders in three states, light and dark', async () => {
  const prepare = async (home) => {
    const env = home.env;
    const root = env.HOME;
    make_tree(join(root, 'Photos'), many_files(24));
    make_tree(join(root, 'Taxes 2026'), { 'return.pdf': 'pdf'.repeat(4000), 'receipts/r1.txt': 'r1' });
    make_tree(join(root, 'Projects'), { 'plan.md': '# plan', 'notes/n.txt': 'n' });
    const photos = bridge_call(env, 'add_folder', { path: join(root, 'Photos') });
    const taxes = bridge_call(env, 'add_folder', { path: join(root, 'Taxes 2026') });
    const projects = bridge_call(env, 'add_folder', { path: join(root, 'Projects') });
    bridge_call(env, 'lock_folder', { folderId: photos });
    bridge_call(env, 'lock_folder', { folderId: taxes });
    bridge_call(env, 'lock_folder', { folderId: projects });
    bridge_call(env, 'unlock_folder', { folderId: projects, durationMinutes: 60 });
    // A lock that left two files behind, as the lock engine records it.
    const manifest = join(home.dataDir, 'manifest.db');
    const taxes_path = join(root, 'Taxes 2026');
    sqlite(manifest, [
      `UPDATE folders SET status = 'partial_failure', failure_count = 2 WHERE id = ${taxes};`,
      `INSERT INTO folder_failures (folder_id, path, operation, phase, reason, recorded_at) VALUES
         (${taxes}, '${taxes_path}/return.pdf', 'lock', 'flip_headers', 'Device or resource busy (os error 16)', '2026-12-16T10:00:00Z'),
         (${taxes}, '${taxes_path}/receipts/r1.txt', 'lock', 'rename_files', 'Permission denied (os error 13)', '2026-12-16T10:00:00Z');`,
    ]);
  };
  await with_app(prepare, async (app) => {
    for (const colorScheme of ['light', 'dark']) {
      const page = await open_dashboard(app, { colorScheme });
      const rows = page.locator('.dash-row');
      await rows.nth(2).waitFor();
      assert.deepEqual(await rows.locator('.dash-row-name-text').allTextContents(), ['Photos', 'Taxes 2026', 'Projects']);
      await rows.nth(1).click();
      await card(page).getByTestId('failure-section').waitFor();
      await card(page).getByRole('button', { name: 'Details' }).click();
      await page.locator('.dash-failure').nth(1).waitFor();
      await look(app, page, `dashboard-three-folders-partial-${colorScheme}`);
      // The failure list's coloured operation names and the accent texts of the card read as well.
      await page.mouse.move(1, 599);
      assert.deepEqual(short_of_ratio(await measure(page)), [], `partial failure card, ${colorScheme}`);
      await rows.nth(2).click();
      await card_value(page, 'Session').filter({ hasText: /remaining$/ }).waitFor();
      await look(app, page, `dashboard-three-folders-${colorScheme}`);
      assert.deepEqual(short_of_ratio(await measure(page)), [], `unlocked folder, ${colorScheme}`);
      await page.close();
    }
  });
});

// ---- helpers that start processes (each ended by its PID)

/** A process that takes the operation lock on `file` as another instance would; resolves once it holds it. */
function hold_operation_lock(file) {
  const script = [
    'import fcntl, os, sys',
    'fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)',
    'fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)',
    'os.ftruncate(fd, 0)',
    "os.write(fd, ('version=1\\npid=%d\\nthread=ThreadId(1)\\nexe=zul\\noperation=relock_all\\nfolder_id=-\\nstarted_at=2026-12-16T10:00:00Z\\n' % os.getpid()).encode())",
    "print('held', flush=True)",
    'sys.stdin.read()',
  ].join('\n');
  return new Promise((resolve, reject) => {
    const child = spawn('/usr/bin/python3', ['-c', script, file], { stdio: ['pipe', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    child.stdout.on('data', (d) => {
      if (String(d).includes('held')) resolve(child);
    });
    child.on('exit', (code) => reject(new Error(`lock holder ended with ${code}: ${err}`)));
  });
}

function sqlite(db, statements) {
  const r = spawnSync('sqlite3', [db], { input: statements.join('\n'), encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
}

// What the back end's background pass sees reaches the card at once: the drive the folder was last seen
// on is gone, the pass says the folders changed, and the card turns offline with no click on the page.
test('a background state change shows on the card without a click', async () => {
  let id;
  const prepare = (home) => {
    const docs = join(home.env.HOME, 'Docs');
    make_tree(docs, { 'a.txt': 'alpha' });
    id = bridge_call(home.env, 'add_folder', { path: docs });
    bridge_call(home.env, 'lock_folder', { folderId: id });
  };
  await with_app(prepare, async (app) => {
    const page = await open_dashboard(app);
    await status_word(page).filter({ hasText: /^Locked$/ }).waitFor();
    await card(page).getByRole('button', { name: 'Unlock', exact: true }).waitFor();
    const seen = JSON.stringify({ path: join(app.home.env.HOME, 'Docs'), mount_point: '/media/zul-unplugged', fs_identity: 'uuid:0' });
    const sql = `INSERT OR REPLACE INTO settings (key, value) VALUES ('folder_volume:${id}', '${seen}')`;
    const r = spawnSync('sqlite3', [join(app.home.dataDir, 'manifest.db'), sql], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    await app.test_endpoint(page, '/test/emit', { event: 'folder-state-changed', payload: null });
    await card(page).locator('.dash-pill', { hasText: 'Volume offline' }).waitFor({ timeout: 10000 });
    assert.equal(await card(page).getByRole('button', { name: 'Unlock', exact: true }).count(), 0);
    await look(app, page, 'dashboard-went-offline');
  });
});
