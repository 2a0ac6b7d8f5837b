import { NativeModules as webNativeModules } from 'react-native-web';
import { moduleConfigs, plainObject } from './config';
import { postToNative } from './post';

// Promises waiting for the native answer, by call id. An entry leaves the map
// when it settles, so a repeated or late answer finds nothing.
const pending = new Map();
let lastCallId = 0;

function bridgeError(code, message, nativeError) {
  const error = new Error(typeof message === 'string' ? message : String(message ?? ''));
  error.code = code;
  if (nativeError !== null && typeof nativeError === 'object') {
    error.domain = nativeError.domain;
    error.userInfo = nativeError.userInfo;
    error.nativeError = nativeError;
  }
  return error;
}

function callNative(moduleName, methodName, isPromise, args) {
  lastCallId += 1;
  const id = lastCallId;
  // Key order matters to the host: "t" and "id" lead, so a message too large
  // to parse can still be answered.
  const message = { t: 'call', id, module: moduleName, method: methodName, args };
  if (!isPromise) {
    try {
      postToNative(message);
    } catch (e) {
      console.error(`${moduleName}.${methodName}: arguments cannot be sent`, e);
    }
    return undefined;
  }
  return new Promise((resolve, reject) => {
    try {
      postToNative(message);
    } catch (e) {
      reject(bridgeError('E_BRIDGE', `${moduleName}.${methodName}: arguments cannot be sent (${e && e.message})`));
      return;
    }
    pending.set(id, { resolve, reject });
  });
}

export function settleCall(message) {
  const entry = pending.get(message.id);
  if (!entry) return;
  pending.delete(message.id);
  if (message.t === 'resolve') {
    entry.resolve(message.value);
  } else {
    entry.reject(bridgeError(typeof message.code === 'string' ? message.code : 'E_UNKNOWN', message.message, message.error));
  }
}

function makeModule(name, config) {
  const module = {};
  for (const [method, spec] of Object.entries(plainObject(config.methods))) {
    const isPromise = plainObject(spec).promise === true;
    module[method] = (...args) => callNative(name, method, isPromise, args);
  }
  return Object.freeze(module);
}

function makeNativeModules() {
  const modules = { ...webNativeModules };
  for (const [name, config] of Object.entries(moduleConfigs())) {
    modules[name] = makeModule(name, plainObject(config));
  }
  return modules;
}

export const NativeModules = makeNativeModules();
