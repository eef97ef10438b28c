// How a call reaches the program and how its events come back.  One transport is in use at a time:
// the window's message handler, the loopback bridge of the browser tests, or the fake of the unit tests.

export interface Transport {
  /** Sends one call; resolves with its answer or rejects with the program's error text. */
  call(cmd: string, args: object): Promise<unknown>;
  /** Starts delivering the program's events to `deliver`; called once when the transport is installed. */
  start(deliver: (event: string, payload: unknown) => void): void;
}

/** The answer envelope of both real transports: {"ok": value} or {"err": "text"}. */
export function open_envelope(text: string): unknown {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw `Malformed answer from the program: ${text.slice(0, 200)}`;
  }
  if (parsed !== null && typeof parsed === 'object') {
    if ('err' in parsed) throw String((parsed as { err: unknown }).err);
    if ('ok' in parsed) return (parsed as { ok: unknown }).ok;
  }
  throw `Malformed answer from the program: ${text.slice(0, 200)}`;
}

interface WebKitHandler {
  postMessage(text: string): Promise<unknown>;
}

type ZulWindow = Window & {
  webkit?: { messageHandlers?: { zul?: WebKitHandler } };
  __zulEvent?: (name: string, payloadText: string) => void;
};

/** The window: page -> program through the WebKit message handler, program -> page through __zulEvent. */
export class WebKitTransport implements Transport {
  constructor(private readonly handler: WebKitHandler) {}

  async call(cmd: string, args: object): Promise<unknown> {
    const reply = await this.handler.postMessage(JSON.stringify({ cmd, args }));
    return open_envelope(String(reply));
  }

  start(deliver: (event: string, payload: unknown) => void): void {
    (window as ZulWindow).__zulEvent = (name: string, payloadText: string) => {
      let payload: unknown = null;
      try {
        payload = JSON.parse(payloadText);
      } catch {
        console.error('Dropped an event with an unreadable payload:', name);
        return;
      }
      deliver(name, payload);
    };
  }
}

/** The loopback bridge: POST /invoke for calls, server-sent events from /events. */
export class LoopbackTransport implements Transport {
  async call(cmd: string, args: object): Promise<unknown> {
    let response: Response;
    try {
      response = await fetch('/invoke', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd, args }),
      });
    } catch (error) {
      throw `Could not reach the program: ${String(error)}`;
    }
    const text = await response.text();
    if (!response.ok) throw `The program refused the call (${response.status}): ${text.slice(0, 200)}`;
    return open_envelope(text);
  }

  start(deliver: (event: string, payload: unknown) => void): void {
    const source = new EventSource('/events', { withCredentials: true });
    source.onmessage = (message: MessageEvent<string>) => {
      try {
        const { event, payload } = JSON.parse(message.data) as { event: string; payload: unknown };
        deliver(event, payload);
      } catch {
        console.error('Dropped an unreadable event:', message.data);
      }
    };
  }
}

/** The transport of the page as it was loaded: the window's handler, else the loopback bridge. */
export function detect_transport(): Transport | null {
  const handler = (window as ZulWindow).webkit?.messageHandlers?.zul;
  if (handler) return new WebKitTransport(handler);
  if (location.protocol === 'http:') return new LoopbackTransport();
  return null;
}
