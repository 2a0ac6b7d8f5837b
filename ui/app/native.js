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
// answer's text, or rejects as the host does.
export function desktopInvokeText(action, args = {}) {
  if (!Desktop) return Promise.reject(new Error('The desktop module is not available'));
  return Desktop.invoke(action, JSON.stringify(args));
}

// The same, resolving with the parsed answer.
export async function desktopInvoke(action, args = {}) {
  return JSON.parse(await desktopInvokeText(action, args));
}

// A diagnostics event the interface may record; code 0 when none applies.
export function recordEvent(name, code = 0) {
  try {
    Vpn?.recordDiagnosticEvent(name, code);
  } catch {
    // Diagnostics never fail their caller.
  }
}
