import { AppRegistry } from './AppRegistry';
import { settleCall } from './NativeModules';
import { DeviceEventEmitter } from 'react-native-web';
import { dispatchViewEvent, refuseView } from './requireNativeComponent';
import { postQuietly, reportLater } from './post';

// The two entry points the native host calls: run() once the bundle has
// loaded, and __halvoBridgeReceive() with each batch of native messages.
function run(rootModule) {
  if (!AppRegistry.getAppKeys().includes(rootModule)) {
    postQuietly({ t: 'error', kind: 'notRegistered', message: `No component is registered as "${rootModule}"` });
    return;
  }
  try {
    AppRegistry.runApplication(rootModule, { rootTag: document.getElementById('root'), initialProps: {} });
  } catch (e) {
    postQuietly({ t: 'error', kind: 'runFailed', message: String((e && e.message) || e) });
  }
}

function isPositiveInteger(value) {
  return Number.isInteger(value) && value > 0;
}

function receiveOne(message) {
  if (message === null || typeof message !== 'object') return;
  switch (message.t) {
    case 'resolve':
    case 'reject':
      if (isPositiveInteger(message.id)) settleCall(message);
      break;
    case 'event':
      if (typeof message.name === 'string') DeviceEventEmitter.emit(message.name, message.body);
      break;
    case 'viewEvent':
      if (isPositiveInteger(message.tag)) dispatchViewEvent(message);
      break;
    case 'viewRefused':
      if (isPositiveInteger(message.tag)) refuseView(message);
      break;
    default:
      break;
  }
}

function receive(messages) {
  if (!Array.isArray(messages)) return;
  for (const message of messages) {
    try {
      receiveOne(message);
    } catch (e) {
      reportLater(e);
    }
  }
}

window.__halvoBridge = Object.freeze({ run });
window.__halvoBridgeReceive = receive;
