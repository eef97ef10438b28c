// An in-memory program for unit tests.  Answers come from handlers per command; a held command keeps its
// calls pending until the test answers them; events reach only the listeners the page registered.
//
//   const shell = install_fake_shell();
//   shell.answer('get_app_state', state);
//   shell.hold('lock_folder');            // later: shell.pending('lock_folder')[0]!.resolve(result)
//   shell.emit('folder-relocked', null);  // returns how many subscriptions heard it

import type { CommandAnswer, CommandName, EventName, Events, ShellOpName, ShellOps } from './commands';
import { use_transport } from './index';
import type { Transport } from './transport';

type Name = CommandName | ShellOpName;
type AnswerOf<K extends Name> = K extends CommandName
  ? CommandAnswer<K>
  : K extends ShellOpName
    ? ShellOps[K]['answer']
    : never;

/** A handler answers with a value, a promise, or fails by throwing the error text. */
export type Handler<K extends Name> = (args: Record<string, unknown>) => AnswerOf<K> | Promise<AnswerOf<K>>;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface PendingCall extends Call {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export class FakeShell implements Transport {
  readonly calls: Call[] = [];
  private readonly handlers = new Map<string, (args: Record<string, unknown>) => unknown>();
  private readonly held = new Set<string>();
  private readonly waiting: PendingCall[] = [];
  private readonly subscriptions = new Map<number, string>();
  private nextId = 1;
  private deliver: (event: string, payload: unknown) => void = () => {};

  constructor() {
    this.on('event:listen', (args) => {
      const id = this.nextId++;
      this.subscriptions.set(id, String(args.event));
      return id;
    });
    this.on('event:unlisten', (args) => {
      this.subscriptions.delete(Number(args.id));
      return null;
    });
    this.answer('app:version', '1.4.11');
    this.answer('window:set_focus', null);
    this.answer('window:start_dragging', null);
    this.answer('window:toggle_maximize', null);
    this.answer('dialog:open', null);
    this.answer('biometric:status', {
      biometry_type: 0,
      is_available: false,
      error: 'Biometric authentication is not available on this system',
      error_code: null,
    });
    this.fail('biometric:authenticate', 'Biometric authentication is not available on this system');
  }

  /** Answers every later call of `cmd` through `handler`. */
  on<K extends Name>(cmd: K, handler: Handler<K>): this {
    this.handlers.set(cmd, handler as (args: Record<string, unknown>) => unknown);
    return this;
  }

  /** Answers every later call of `cmd` with `value`. */
  answer<K extends Name>(cmd: K, value: AnswerOf<K>): this {
    return this.on(cmd, () => value);
  }

  /** Fails every later call of `cmd` with the error text. */
  fail(cmd: Name, error: string): this {
    return this.on(cmd, () => {
      throw error;
    });
  }

  /** Keeps later calls of `cmd` pending until the test answers them through pending(). */
  hold(cmd: Name): this {
    this.held.add(cmd);
    return this;
  }

  release(cmd: Name): this {
    this.held.delete(cmd);
    return this;
  }

  /** The held calls of `cmd` not answered yet, oldest first. */
  pending(cmd: Name): PendingCall[] {
    return this.waiting.filter((p) => p.cmd === cmd);
  }

  /** The arguments of every call of `cmd` so far. */
  calls_of(cmd: Name): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** How many subscriptions to `event` the page holds. */
  listener_count(event: EventName): number {
    let n = 0;
    for (const name of this.subscriptions.values()) if (name === event) n++;
    return n;
  }

  /** Sends an event as the program would: dropped when the page has no subscription to it. */
  emit<E extends EventName>(event: E, payload: Events[E]): number {
    const n = this.listener_count(event);
    if (n > 0) this.deliver(event, payload);
    return n;
  }

  call(cmd: string, args: object): Promise<unknown> {
    const plain = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
    this.calls.push({ cmd, args: plain });
    if (this.held.has(cmd)) {
      return new Promise((resolve, reject) => {
        const entry: PendingCall = {
          cmd,
          args: plain,
          resolve: (value) => {
            this.waiting.splice(this.waiting.indexOf(entry), 1);
            resolve(value);
          },
          reject: (error) => {
            this.waiting.splice(this.waiting.indexOf(entry), 1);
            reject(error);
          },
        };
        this.waiting.push(entry);
      });
    }
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(plain));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  start(deliver: (event: string, payload: unknown) => void): void {
    this.deliver = deliver;
  }
}

/** Makes a fresh fake program the page's transport and returns it. */
export function install_fake_shell(): FakeShell {
  const fake = new FakeShell();
  use_transport(fake);
  return fake;
}
