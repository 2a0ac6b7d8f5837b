import { NativeEventEmitter, NativeModules } from 'react-native';

export const Vpn = NativeModules.HalvoVpnMacNative;
export const Desktop = NativeModules.HalvoDesktop;

// Subscribes to one event of a native module; returns the unsubscribe
// function, or a no-op when the host lacks the module.
export function listen(module, event, callback) {
  if (!module) return () => {};
  const subscription = new NativeEventEmitter(module).addListener(event, callback);
  return () => subscription.remove();
}

// Calls a desktop action with its arguments as JSON text; resolves with the
// parsed answer, or rejects as the host does.
export async function desktopInvoke(action, args) {
  if (!Desktop) throw new Error('The desktop module is not available');
  const text = await Desktop.invoke(action, JSON.stringify(args));
  return JSON.parse(text);
}

export const ACTIVE_STATES = ['connecting', 'connected', 'reconnecting', 'disconnecting'];
