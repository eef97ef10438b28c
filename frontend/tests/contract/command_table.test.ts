// The front end's command table against the program's own registry (`zul-bridge commands`).
import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';

import { COMMAND_MODES, EVENT_NAMES } from '../../src/shell/commands';

function bridge_program(): string {
  const bridge = process.env.ZUL_BRIDGE;
  if (!bridge) throw new Error('ZUL_BRIDGE must name the zul-bridge program');
  return bridge;
}

describe('the command table', () => {
  it('names exactly the commands the program registers, each with its mode', () => {
    const bridge = bridge_program();
    const registered = JSON.parse(execFileSync(bridge, ['commands'], { encoding: 'utf8' })) as {
      name: string;
      mode: string;
    }[];
    const program = Object.fromEntries(registered.map((c) => [c.name, c.mode]));
    expect(Object.keys(COMMAND_MODES).sort()).toEqual(Object.keys(program).sort());
    expect(COMMAND_MODES).toEqual(program);
    expect(registered).toHaveLength(39);
  });

  it('names exactly the events the program sends', () => {
    const sent = JSON.parse(execFileSync(bridge_program(), ['events'], { encoding: 'utf8' })) as string[];
    expect(Object.keys(EVENT_NAMES).sort()).toEqual([...sent].sort());
  });
});
