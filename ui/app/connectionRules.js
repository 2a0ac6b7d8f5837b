// What a connection state allows, what the tray item shows for it and where
// the tray's menu commands lead.

export const ACTIVE_STATES = Object.freeze(['connecting', 'connected', 'reconnecting', 'disconnecting']);

export function isActive(state) {
  return ACTIVE_STATES.includes(state);
}

// `busy` names the call that runs ("connect", "disconnect") or is null. A
// disconnect may take over from a connect that still runs, so a running
// connect does not hold Disconnect back.
export function availableActions({ state, busy = null, hasServer = false, permission = null }) {
  const idle = !isActive(state);
  return {
    connect: busy === null && idle && hasServer && permission === 'granted',
    disconnect: busy !== 'disconnect' && isActive(state) && state !== 'disconnecting',
  };
}

// The tray record of "updateTray": every key the menu reads, always.
// "health" carries the connection check's verdict while connected.
export function trayRecord({ state, health = null, server = '', actions }) {
  const current = typeof state === 'string' ? state : 'disconnected';
  const active = isActive(current);
  return {
    state: current,
    health: current === 'connected' ? health ?? 'checking' : 'none',
    server: typeof server === 'string' ? server : '',
    action: active ? 'Disconnect' : 'Connect',
    canConnect: active ? Boolean(actions?.disconnect) : Boolean(actions?.connect),
  };
}

export const SCREENS = Object.freeze(['home', 'servers', 'settings']);

// A "halvoDesktopAction" command: a screen to open, or the toggle's call.
export function routeMenuCommand(command, state) {
  if (SCREENS.includes(command)) return { screen: command };
  if (command !== 'toggle') return null;
  if (state === 'disconnecting') return null;
  return isActive(state) ? { call: 'disconnect' } : { call: 'connect' };
}
