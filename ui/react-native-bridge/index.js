// react-native for the HalvoVPN desktop host: everything of react-native-web,
// with native modules, their events, native views and the mount signal
// carried over the host's message bridge.
import './host';

export * from 'react-native-web';
export { AppRegistry } from './AppRegistry';
export { NativeModules } from './NativeModules';
export { NativeEventEmitter } from './NativeEventEmitter';
export { requireNativeComponent } from './requireNativeComponent';
