// What the native host offers, set by the shell before the bundle runs.
function plainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

export function bridgeConfig() {
  return plainObject(window.__halvoBridgeConfig);
}

export function moduleConfigs() {
  return plainObject(bridgeConfig().modules);
}

export function viewManagerConfig(name) {
  const managers = plainObject(bridgeConfig().viewManagers);
  return Object.prototype.hasOwnProperty.call(managers, name) ? plainObject(managers[name]) : null;
}

export { plainObject };
