// The development interface: a plain stand-in for the product's own, using
// only what the host's modules offer.
import { AppRegistry } from 'react-native';
import App from './App';

AppRegistry.registerComponent('HalvoVPN', () => App);
