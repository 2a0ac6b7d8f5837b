import { createElement, useLayoutEffect, useRef } from 'react';
import { AppRegistry as WebAppRegistry } from 'react-native-web';
import { postQuietly } from './post';

// The host lifts its start-up cover on "mounted": once per page, when the
// root component has put its first element into the page. A root that renders
// nothing yet is watched until it does.
let mountedPosted = false;

function postMountedOnce() {
  if (mountedPosted) return;
  mountedPosted = true;
  postQuietly({ t: 'mounted' });
}

const probes = new WeakMap();

function withMountProbe(Component) {
  if ((typeof Component !== 'function' && typeof Component !== 'object') || Component === null) {
    return Component;
  }
  let probe = probes.get(Component);
  if (probe) return probe;
  probe = function HalvoMountProbe(props) {
    const boxRef = useRef(null);
    useLayoutEffect(() => {
      const box = boxRef.current;
      if (mountedPosted || !box) return undefined;
      if (box.firstElementChild) {
        postMountedOnce();
        return undefined;
      }
      const observer = new MutationObserver(() => {
        if (box.firstElementChild) {
          observer.disconnect();
          postMountedOnce();
        }
      });
      observer.observe(box, { childList: true });
      return () => observer.disconnect();
    }, []);
    return createElement('div', { ref: boxRef, style: { display: 'contents' } }, createElement(Component, props));
  };
  probe.displayName = `HalvoMountProbe(${Component.displayName || Component.name || 'Component'})`;
  probes.set(Component, probe);
  return probe;
}

export class AppRegistry extends WebAppRegistry {
  static registerComponent(appKey, componentProvider) {
    return WebAppRegistry.registerComponent(appKey, () => withMountProbe(componentProvider()));
  }

  static registerConfig(config) {
    for (const entry of config) {
      if (entry.run) {
        WebAppRegistry.registerRunnable(entry.appKey, entry.run);
      } else {
        AppRegistry.registerComponent(entry.appKey, entry.component);
      }
    }
  }
}
