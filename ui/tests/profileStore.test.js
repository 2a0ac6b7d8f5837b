import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { normalisePreferences, preferencesWith } from '../app/preferences.js';
import {
  checkProfileFile,
  createProfileStore,
  MAX_PROFILE_BYTES,
  restoreServers,
  withoutServer,
  withServer,
} from '../app/profileStore.js';

function memoryStorage(limit = Infinity) {
  const items = new Map();
  return {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => {
      if (String(v).length > limit) throw new Error('QuotaExceededError');
      items.set(k, String(v));
    },
    removeItem: (k) => items.delete(k),
    items,
  };
}

describe('profile files', () => {
  const profile = 'client\nremote 198.51.100.1 1194\n';
  for (const [what, file, result] of [
    ['a readable profile', { name: 'test-server.ovpn', size: 30, text: profile }, { profile: { serverId: 'test-server.ovpn', text: profile } }],
    ['a file over 1 MB by its size', { name: 'big.ovpn', size: MAX_PROFILE_BYTES + 1, text: null }, { refused: 'tooLarge' }],
    ['a text over 1 MB in UTF-8', { name: 'big.ovpn', text: 'é'.repeat(MAX_PROFILE_BYTES / 2 + 1) }, { refused: 'tooLarge' }],
    ['an unreadable file', { name: 'x.ovpn', size: 10, text: null }, { refused: 'unreadable' }],
    ['an empty file', { name: 'x.ovpn', size: 2, text: ' \n' }, { refused: 'empty' }],
    ['a name over 128 characters', { name: `${'n'.repeat(124)}.ovpn`, text: profile }, { refused: 'name' }],
  ]) {
    it(what, () => assert.deepEqual(checkProfileFile(file), result));
  }

  it('counts a name’s characters as a person does', () => {
    const name = 'e\u0301'.repeat(123) + '.ovpn';
    assert.ok(checkProfileFile({ name, text: profile }).profile);
  });
});

describe('servers kept across starts', () => {
  it('offers the saved servers whose profile is kept, the last one used chosen', () => {
    const storage = memoryStorage();
    const store = createProfileStore(storage);
    assert.equal(store.keep({ serverId: 'a.ovpn', text: 'A' }), true);
    store.keep({ serverId: 'b.ovpn', text: 'B' });
    const saved = { favorites: ['a.ovpn', 'gone.ovpn', 'b.ovpn', 'a.ovpn'], lastServerId: 'b.ovpn' };
    assert.deepEqual(restoreServers(saved, store), { servers: ['a.ovpn', 'b.ovpn'], selected: 'b.ovpn' });
    assert.deepEqual(restoreServers({ ...saved, lastServerId: 'gone.ovpn' }, store).selected, 'a.ovpn');
    assert.deepEqual(restoreServers({}, store), { servers: [], selected: null });
    assert.equal(store.text('b.ovpn'), 'B');
    store.forget('b.ovpn');
    assert.equal(store.text('b.ovpn'), null);
  });

  it('reports a storage that refuses the text', () => {
    const store = createProfileStore(memoryStorage(4));
    assert.equal(store.keep({ serverId: 'a.ovpn', text: 'too long' }), false);
    assert.equal(store.text('a.ovpn'), null);
  });

  it('keeps the list in order without doubles', () => {
    assert.deepEqual(withServer(['a'], 'b'), ['a', 'b']);
    assert.deepEqual(withServer(['a', 'b'], 'a'), ['a', 'b']);
    assert.deepEqual(withoutServer(['a', 'b'], 'a'), ['b']);
  });

  it('saves the whole preference record every time', () => {
    const current = { favorites: ['a'], startMinimized: true, closeToTray: false, lastServerId: 'a' };
    assert.deepEqual(preferencesWith(current, { favorites: ['a', 'b'] }), { ...current, favorites: ['a', 'b'] });
    assert.deepEqual(preferencesWith(current, { lastServerId: null }), {
      favorites: ['a'],
      startMinimized: true,
      closeToTray: false,
    });
    assert.deepEqual(normalisePreferences(null), { favorites: [], startMinimized: false, closeToTray: true });
    assert.deepEqual(normalisePreferences({ favorites: ['a', 3], closeToTray: 'no' }), {
      favorites: ['a'],
      startMinimized: false,
      closeToTray: true,
    });
  });
});
