import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { availableActions, routeMenuCommand, trayRecord } from '../app/connectionRules.js';

const ready = { hasServer: true, permission: 'granted' };

describe('which actions a state enables', () => {
  // state, busy, connect, disconnect
  const table = [
    ['disconnected', null, true, false],
    ['failed', null, true, false],
    ['connecting', null, false, true],
    ['connecting', 'connect', false, true],
    ['connected', null, false, true],
    ['reconnecting', null, false, true],
    ['disconnecting', null, false, false],
    ['connected', 'disconnect', false, false],
    ['disconnected', 'connect', false, false],
  ];
  for (const [state, busy, connect, disconnect] of table) {
    it(`${state}${busy ? ` while ${busy} runs` : ''}`, () =>
      assert.deepEqual(availableActions({ state, busy, ...ready }), { connect, disconnect }));
  }

  it('needs a server and the permission to connect', () => {
    assert.equal(availableActions({ state: 'disconnected', hasServer: false, permission: 'granted' }).connect, false);
    for (const permission of ['required', 'denied', 'unavailable', null])
      assert.equal(availableActions({ state: 'disconnected', hasServer: true, permission }).connect, false);
  });
});

describe('the tray record', () => {
  it('always carries the five keys the menu reads', () => {
    const record = trayRecord({ state: 'disconnected', actions: { connect: true } });
    assert.deepEqual(Object.keys(record).sort(), ['action', 'canConnect', 'health', 'server', 'state']);
    assert.deepEqual(record, { state: 'disconnected', health: 'none', server: '', action: 'Connect', canConnect: true });
  });

  it('carries the verdict while connected and "checking" before one', () => {
    const actions = { connect: false, disconnect: true };
    assert.deepEqual(trayRecord({ state: 'connected', health: 'online', server: 'test-server', actions }), {
      state: 'connected',
      health: 'online',
      server: 'test-server',
      action: 'Disconnect',
      canConnect: true,
    });
    assert.equal(trayRecord({ state: 'connected', actions }).health, 'checking');
    assert.equal(trayRecord({ state: 'connecting', health: 'online', actions }).health, 'none');
  });
});

describe('menu commands', () => {
  for (const [command, state, route] of [
    ['home', 'connected', { screen: 'home' }],
    ['servers', 'disconnected', { screen: 'servers' }],
    ['settings', 'disconnected', { screen: 'settings' }],
    ['toggle', 'disconnected', { call: 'connect' }],
    ['toggle', 'failed', { call: 'connect' }],
    ['toggle', 'connected', { call: 'disconnect' }],
    ['toggle', 'connecting', { call: 'disconnect' }],
    ['toggle', 'disconnecting', null],
    ['quit', 'connected', null],
    ['Settings', 'connected', null],
  ]) {
    it(`${command} while ${state}`, () => assert.deepEqual(routeMenuCommand(command, state), route));
  }
});
