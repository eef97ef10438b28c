// The front end's command table against the program's own registry (`zul-bridge commands`).
import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';

import { COMMAND_TABLE, EVENT_NAMES } from '../../src/shell/commands';

function bridge_program(): string {
  const bridge = process.env.ZUL_BRIDGE;
  if (!bridge) throw new Error('ZUL_BRIDGE must name the zul-bridge program');
  return bridge;
}

describe('the command table', () => {
  it('is the program\'s registry whole: every command with its mode and argument keys', () => {
    const registered = JSON.parse(execFileSync(bridge_program(), ['commands'], { encoding: 'utf8' })) as {
      name: string;
      mode: string;
      args: string[];
    }[];
    const program = Object.fromEntries(registered.map((c) => [c.name, { mode: c.mode, args: c.args }]));
    expect(COMMAND_TABLE).toEqual(program);
  });

  it('names exactly the events the program sends', () => {
    const sent = JSON.parse(execFileSync(bridge_program(), ['events'], { encoding: 'utf8' })) as string[];
    expect(Object.keys(EVENT_NAMES).sort()).toEqual([...sent].sort());
  });
});
