import { afterEach, describe, expect, it, vi } from 'vitest';

import { invoke, listen, pick_folder, biometric_available, subscribe, use_transport } from '../../src/shell';
import { install_drag_handler } from '../../src/shell/drag';
import { install_fake_shell } from '../../src/shell/fake';
import { WebKitTransport, open_envelope } from '../../src/shell/transport';

afterEach(() => {
  delete (window as { __zulEvent?: unknown }).__zulEvent;
  // The drag strip tests build their page by hand, out of the testing library's reach: the next file's
  // queries must not find it.
  document.body.replaceChildren();
});

describe('open_envelope', () => {
  it.each([
    ['{"ok":{"a":1}}', { a: 1 }],
    ['{"ok":null}', null],
  ])('%s answers', (text, value) => {
    expect(open_envelope(text)).toEqual(value);
  });
  it.each([
    ['{"err":"No PIN set"}', 'No PIN set'],
    ['not json', 'Malformed answer from the program: not json'],
    ['{"other":1}', 'Malformed answer from the program: {"other":1}'],
  ])('%s rejects with the text', (text, error) => {
    expect(() => open_envelope(text)).toThrow(error);
    try {
      open_envelope(text);
    } catch (e) {
      expect(typeof e).toBe('string');
    }
  });
});

describe('the window transport', () => {
  function window_program() {
    const sent: { cmd: string; args: unknown }[] = [];
    const answers: Record<string, string> = {
      'event:listen': '{"ok":7}',
      'event:unlisten': '{"ok":null}',
      get_data_dir: '{"ok":"/home/u/.local/share/ZUL"}',
      verify_pin: '{"err":"No PIN set"}',
    };
    const handler = {
      postMessage: vi.fn(async (text: string) => {
        const msg = JSON.parse(text) as { cmd: string; args: unknown };
        sent.push(msg);
        return answers[msg.cmd] ?? `{"err":"Command ${msg.cmd} not found"}`;
      }),
    };
    use_transport(new WebKitTransport(handler));
    return { sent };
  }

  it('sends the command and its arguments as JSON text and rejects with the error text', async () => {
    const { sent } = window_program();
    await expect(invoke('get_data_dir')).resolves.toBe('/home/u/.local/share/ZUL');
    await expect(invoke('verify_pin', { pin: '1234' })).rejects.toBe('No PIN set');
    expect(sent).toEqual([
      { cmd: 'get_data_dir', args: {} },
      { cmd: 'verify_pin', args: { pin: '1234' } },
    ]);
  });

  it('hands events sent through __zulEvent to the listeners of that event only', async () => {
    const { sent } = window_program();
    const progress = vi.fn();
    const healed = vi.fn();
    const unlisten = await listen('lock-progress', progress);
    await listen('folder-healed', healed);
    const fire = (window as unknown as { __zulEvent: (n: string, p: string) => void }).__zulEvent;
    fire('lock-progress', JSON.stringify({ folder_id: 1, stage: 'started', total: 3 }));
    fire('folder-healed', JSON.stringify('Photos <b>'));
    expect(progress).toHaveBeenCalledWith({ folder_id: 1, stage: 'started', total: 3 });
    expect(healed).toHaveBeenCalledWith('Photos <b>');
    unlisten();
    fire('lock-progress', JSON.stringify({ folder_id: 1, stage: 'finished' }));
    expect(progress).toHaveBeenCalledTimes(1);
    await Promise.resolve();
    expect(sent.filter((m) => m.cmd === 'event:unlisten')).toEqual([
      { cmd: 'event:unlisten', args: { event: 'lock-progress', id: 7 } },
    ]);
  });
});

describe('the fake program', () => {
  it('drops events nobody listens to and stops delivering after unlisten', async () => {
    const shell = install_fake_shell();
    const cb = vi.fn();
    expect(shell.emit('folder-relocked', null)).toBe(0);
    const unlisten = await listen('folder-relocked', cb);
    expect(shell.emit('folder-relocked', null)).toBe(1);
    expect(shell.emit('tray-lock-all', null)).toBe(0);
    unlisten();
    await Promise.resolve();
    expect(shell.listener_count('folder-relocked')).toBe(0);
    expect(shell.emit('folder-relocked', null)).toBe(0);
    expect(cb).toHaveBeenCalledTimes(1);
  });

  it('ends a subscription asked to end before the program confirmed it as soon as it is confirmed', async () => {
    const shell = install_fake_shell();
    const cb = vi.fn();
    shell.hold('event:listen');
    const unsubscribe = subscribe('folder-relocked', cb);
    unsubscribe();
    expect(shell.calls_of('event:unlisten')).toEqual([]);
    shell.pending('event:listen')[0]!.resolve(4);
    await vi.waitFor(() => expect(shell.calls_of('event:unlisten')).toEqual([{ event: 'folder-relocked', id: 4 }]));
    unsubscribe();
    expect(shell.calls_of('event:unlisten')).toHaveLength(1);
  });

  it.each([
    ['the usual words', undefined, 'Could not listen to an event:'],
    ['its own words', 'Could not follow the uninstall progress:', 'Could not follow the uninstall progress:'],
  ])('logs a subscription the program refuses, with %s', async (_name, failure, logged) => {
    const shell = install_fake_shell();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.fail('event:listen', 'Operation event:listen is not allowed for this window');
    const unsubscribe = subscribe('uninstall-progress', () => {}, failure);
    await vi.waitFor(() =>
      expect(error).toHaveBeenCalledWith(logged, 'Operation event:listen is not allowed for this window'),
    );
    unsubscribe();
    expect(shell.calls_of('event:unlisten')).toEqual([]);
  });

  it('holds answers until the test gives them, and rejects unknown commands as the shell does', async () => {
    const shell = install_fake_shell();
    shell.hold('get_data_dir');
    const first = invoke('get_data_dir');
    const second = invoke('get_data_dir');
    expect(shell.pending('get_data_dir')).toHaveLength(2);
    shell.pending('get_data_dir')[1]!.resolve('/b');
    shell.pending('get_data_dir')[0]!.reject('SQLite error: x');
    await expect(second).resolves.toBe('/b');
    await expect(first).rejects.toBe('SQLite error: x');
    await expect(invoke('get_app_state')).rejects.toBe('Command get_app_state not found');
  });

  it('answers the shell operations the screens use', async () => {
    const shell = install_fake_shell();
    await expect(pick_folder()).resolves.toBeNull();
    expect(shell.calls_of('dialog:open')).toEqual([{ directory: true, multiple: false }]);
    await expect(biometric_available()).resolves.toBe(false);
    shell.answer('biometric:status', { biometry_type: 1, is_available: true, error: null, error_code: null });
    await expect(biometric_available()).resolves.toBe(true);
    shell.fail('biometric:status', 'Operation biometric:status is not allowed for this window');
    await expect(biometric_available()).resolves.toBe(false);
  });
});

describe('the drag strip', () => {
  it.each([
    ['a single press on the strip moves the window', 'strip', 0, 1, ['window:start_dragging']],
    ['a double press toggles maximized size', 'strip', 0, 2, ['window:toggle_maximize']],
    ['a press on a button inside the strip does nothing', 'button', 0, 1, []],
    ['a right press does nothing', 'strip', 2, 1, []],
  ])('%s', async (_name, where, button, detail, ops) => {
    const shell = install_fake_shell();
    document.body.replaceChildren();
    const strip = document.createElement('div');
    strip.setAttribute('data-zul-drag-region', '');
    const inner = document.createElement('button');
    strip.append(inner);
    document.body.append(strip);
    const remove = install_drag_handler(document);
    const target = where === 'strip' ? strip : inner;
    target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button, detail }));
    remove();
    await Promise.resolve();
    expect(shell.calls.map((c) => c.cmd)).toEqual(ops);
  });
});

describe('the loopback transport', () => {
  it('posts calls to /invoke and hands server-sent events to their listeners', async () => {
    const posted: unknown[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (_url: string, init: { body: string }) => {
        const msg = JSON.parse(init.body) as { cmd: string };
        posted.push(msg);
        const body = msg.cmd === 'event:listen' ? '{"ok":1}' : msg.cmd === 'lock_all' ? '{"err":"No PIN set"}' : '{"ok":null}';
        return new Response(body, { status: 200 });
      }),
    );
    let source: { onmessage: ((m: { data: string }) => void) | null; url: string } | null = null;
    vi.stubGlobal(
      'EventSource',
      class {
        onmessage: ((m: { data: string }) => void) | null = null;
        constructor(public url: string) {
          source = this;
        }
      },
    );
    const { LoopbackTransport } = await import('../../src/shell/transport');
    use_transport(new LoopbackTransport());
    await expect(invoke('lock_all')).rejects.toBe('No PIN set');
    const healed = vi.fn();
    await listen('folder-healed', healed);
    source!.onmessage!({ data: JSON.stringify({ event: 'folder-healed', payload: 'Photos' }) });
    source!.onmessage!({ data: JSON.stringify({ event: 'tray-lock-all', payload: null }) });
    expect(source!.url).toBe('/events');
    expect(healed).toHaveBeenCalledExactlyOnceWith('Photos');
    expect(posted).toEqual([
      { cmd: 'lock_all', args: {} },
      { cmd: 'event:listen', args: { event: 'folder-healed' } },
    ]);
    vi.unstubAllGlobals();
  });
});
