// The servers a person added: each one an OpenVPN profile named by its
// file. Their list and the last one used are kept in the preferences
// ("favorites", "lastServerId"); each profile's text is kept in the page's
// own persistent storage (window.localStorage), which is not the
// preferences' business.

export const MAX_PROFILE_BYTES = 1048576;
export const MAX_SERVER_ID_LENGTH = 128;
export const MAX_SERVERS = 200;

const KEY_PREFIX = 'halvovpn.profile.';

// Characters as a person counts them (the preferences count the same way).
export function characterCount(text) {
  if (typeof Intl !== 'undefined' && typeof Intl.Segmenter === 'function') {
    let count = 0;
    for (const _ of new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text)) count += 1;
    return count;
  }
  return [...text].length;
}

export function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

// A file the person chose, as (name, size in bytes, text or null when it
// could not be read): the profile, or why it is refused.
export function checkProfileFile({ name, size, text }) {
  if (typeof size === 'number' && size > MAX_PROFILE_BYTES) return { refused: 'tooLarge' };
  if (typeof text !== 'string') return { refused: 'unreadable' };
  if (utf8Length(text) > MAX_PROFILE_BYTES) return { refused: 'tooLarge' };
  if (text.trim() === '') return { refused: 'empty' };
  const serverId = typeof name === 'string' ? name : '';
  if (serverId === '') return { refused: 'unreadable' };
  if (characterCount(serverId) > MAX_SERVER_ID_LENGTH) return { refused: 'name' };
  return { profile: { serverId, text } };
}

// `storage`: an object with getItem, setItem and removeItem (localStorage).
export function createProfileStore(storage) {
  const key = (serverId) => KEY_PREFIX + serverId;
  return {
    text(serverId) {
      try {
        const value = storage.getItem(key(serverId));
        return typeof value === 'string' ? value : null;
      } catch {
        return null;
      }
    },
    // False when the storage refused it (full).
    keep({ serverId, text }) {
      try {
        storage.setItem(key(serverId), text);
        return true;
      } catch {
        return false;
      }
    },
    forget(serverId) {
      try {
        storage.removeItem(key(serverId));
      } catch {
        // Nothing stored, or storage unavailable: nothing to forget.
      }
    },
  };
}

// The servers to offer after a start: the saved list, in its order, without
// those whose profile text is gone; the one chosen is the last one used
// when it is still there, else the first.
export function restoreServers(preferences, store) {
  const favorites = Array.isArray(preferences?.favorites) ? preferences.favorites : [];
  const servers = [];
  for (const serverId of favorites) {
    if (typeof serverId === 'string' && !servers.includes(serverId) && store.text(serverId) !== null) servers.push(serverId);
  }
  const last = preferences?.lastServerId;
  const selected = typeof last === 'string' && servers.includes(last) ? last : servers[0] ?? null;
  return { servers, selected };
}

export function withServer(servers, serverId) {
  return servers.includes(serverId) ? servers : [...servers, serverId];
}

export function withoutServer(servers, serverId) {
  return servers.filter((s) => s !== serverId);
}
