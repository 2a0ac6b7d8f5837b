// The preference record of "readPreferences" / "savePreferences". A save
// replaces the whole record, so every save carries all of it.

export const DEFAULT_PREFERENCES = Object.freeze({ favorites: [], startMinimized: false, closeToTray: true });

export function normalisePreferences(value) {
  const record = value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
  const normal = {
    favorites: Array.isArray(record.favorites) ? record.favorites.filter((f) => typeof f === 'string') : [],
    startMinimized: typeof record.startMinimized === 'boolean' ? record.startMinimized : false,
    closeToTray: typeof record.closeToTray === 'boolean' ? record.closeToTray : true,
  };
  if (typeof record.lastServerId === 'string') normal.lastServerId = record.lastServerId;
  return normal;
}

// The record to save: the current one with `changes` applied; a
// lastServerId of null removes it.
export function preferencesWith(current, changes) {
  const next = { ...normalisePreferences(current), ...changes };
  if (next.lastServerId === null || next.lastServerId === undefined) delete next.lastServerId;
  return normalisePreferences(next);
}
