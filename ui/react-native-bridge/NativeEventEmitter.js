import { DeviceEventEmitter } from 'react-native-web';

// Events of a native module. Every listener added here is announced to the
// module (addListener) and every one removed is taken back (removeListeners),
// so the native side knows when to start and stop observing. The web
// package's own emitter announces listeners only on iOS.
export class NativeEventEmitter {
  constructor(nativeModule) {
    this._nativeModule = nativeModule ?? null;
    this._subscriptions = new Set();
  }

  addListener(eventType, listener, context) {
    const nativeModule = this._nativeModule;
    if (nativeModule && typeof nativeModule.addListener === 'function') {
      nativeModule.addListener(eventType);
    }
    const inner = DeviceEventEmitter.addListener(eventType, listener, context);
    let removed = false;
    const subscription = {
      eventType,
      remove: () => {
        if (removed) return;
        removed = true;
        this._subscriptions.delete(subscription);
        inner.remove();
        if (nativeModule && typeof nativeModule.removeListeners === 'function') {
          nativeModule.removeListeners(1);
        }
      },
    };
    this._subscriptions.add(subscription);
    return subscription;
  }

  removeAllListeners(eventType) {
    for (const subscription of [...this._subscriptions]) {
      if (eventType == null || subscription.eventType === eventType) subscription.remove();
    }
  }

  emit(eventType, ...args) {
    DeviceEventEmitter.emit(eventType, ...args);
  }

  listenerCount(eventType) {
    let count = 0;
    for (const subscription of this._subscriptions) {
      if (subscription.eventType === eventType) count += 1;
    }
    return count;
  }
}
