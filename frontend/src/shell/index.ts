// The page's whole view of the program: its commands, its events and the few shell operations.
//
//   const state = await invoke('get_app_state');
//   const unlisten = await listen('lock-progress', (p) => ...);
//
// A failed call rejects with the program's error text (a string); show it through error_text.

import type {
  BiometricStatus,
  CommandAnswer,
  CommandArgs,
  CommandName,
  EventName,
  Events,
  ShellOpName,
  ShellOps,
} from './commands';
import { detect_transport, type Transport } from './transport';

export type * from './commands';

type Listener = (payload: unknown) => void;

let transport: Transport | null = null;
// Local listeners by event name; a listener is in place before the program is asked to send its event.
const listeners = new Map<string, Set<Listener>>();

function deliver(event: string, payload: unknown): void {
  const set = listeners.get(event);
  if (!set) return;
  for (const listener of [...set]) {
    try {
      listener(payload);
    } catch (error) {
      console.error(`Listener of "${event}" failed:`, error);
    }
  }
}

/** Installs the transport that every call and event goes through (the fake one in unit tests). */
export function use_transport(next: Transport): void {
  transport = next;
  listeners.clear();
  next.start(deliver);
}

function current(): Transport {
  if (!transport) {
    const found = detect_transport();
    if (!found) throw 'No connection to the program';
    use_transport(found);
  }
  return transport as Transport;
}

async function call(cmd: string, args: object): Promise<unknown> {
  let t: Transport;
  try {
    t = current();
  } catch (error) {
    return Promise.reject(error);
  }
  return t.call(cmd, args);
}

type ArgsParam<A> = [A] extends [Record<string, never>] ? [args?: A] : [args: A];

/** Runs one of the program's commands. */
export function invoke<K extends CommandName>(
  cmd: K,
  ...args: ArgsParam<CommandArgs<K>>
): Promise<CommandAnswer<K>> {
  return call(cmd, args[0] ?? {}) as Promise<CommandAnswer<K>>;
}

/** Runs one of the shell's own operations. */
export function shell_op<K extends ShellOpName>(
  op: K,
  ...args: ArgsParam<ShellOps[K]['args']>
): Promise<ShellOps[K]['answer']> {
  return call(op, args[0] ?? {}) as Promise<ShellOps[K]['answer']>;
}

export type Unlisten = () => void;

/**
 * Subscribes to an event of the program; resolves to the function that ends the subscription.  The
 * listener is in place before the program is asked, so no event sent after the subscription is missed.
 */
export async function listen<E extends EventName>(event: E, cb: (payload: Events[E]) => void): Promise<Unlisten> {
  const t = current();
  const listener = cb as Listener;
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(listener);
  let id: number;
  try {
    id = (await t.call('event:listen', { event })) as number;
  } catch (error) {
    set.delete(listener);
    throw error;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    listeners.get(event)?.delete(listener);
    // The subscription belongs to the transport it was made on.
    t.call('event:unlisten', { event, id }).catch((error: unknown) =>
      console.error(`Could not stop listening to "${event}":`, error),
    );
  };
}

/**
 * Listens to an event for as long as a screen or a state lives: answers at once the function that ends
 * the subscription, also when it is called before the program has confirmed it (the subscription then
 * ends as soon as it is confirmed).  A subscription the program refuses is logged after `failure`.
 */
export function subscribe<E extends EventName>(
  event: E,
  cb: (payload: Events[E]) => void,
  failure = 'Could not listen to an event:',
): Unlisten {
  let ended = false;
  let unlisten: Unlisten | null = null;
  listen(event, cb).then(
    (stop) => {
      if (ended) stop();
      else unlisten = stop;
    },
    (error: unknown) => console.error(failure, error),
  );
  return () => {
    ended = true;
    unlisten?.();
  };
}

// ---- shell operations used by the screens

export function app_version(): Promise<string> {
  return shell_op('app:version');
}

export function set_focus(): Promise<null> {
  return shell_op('window:set_focus');
}

export function start_dragging(): Promise<null> {
  return shell_op('window:start_dragging');
}

export function toggle_maximize(): Promise<null> {
  return shell_op('window:toggle_maximize');
}

/** The folder picker: the chosen folder's path, or null when it was cancelled. */
export function pick_folder(title?: string): Promise<string | null> {
  return shell_op('dialog:open', title === undefined ? { directory: true, multiple: false } : { directory: true, multiple: false, title });
}

export function biometric_status(): Promise<BiometricStatus> {
  return shell_op('biometric:status');
}

/** Biometrics count as available when the status names a type other than 0; a failed query counts as none. */
export async function biometric_available(): Promise<boolean> {
  try {
    const status = await biometric_status();
    return status.biometry_type !== 0;
  } catch {
    return false;
  }
}

export function biometric_authenticate(reason: string, allowDeviceCredential: boolean): Promise<null> {
  return shell_op('biometric:authenticate', { reason, allow_device_credential: allowDeviceCredential });
}

/** Opens the connection to the program at page load, so its events can arrive from the start. */
export function connect(): void {
  try {
    current();
  } catch (error) {
    console.error('No connection to the program:', error);
  }
}
