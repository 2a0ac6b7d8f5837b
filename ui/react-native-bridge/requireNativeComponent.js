import { createElement, useLayoutEffect, useRef, useState } from 'react';
import { View } from 'react-native-web';
import { plainObject, viewManagerConfig } from './config';
import { postQuietly } from './post';

// A native view is drawn by the host over the page: the page keeps a
// placeholder element, tells the host its rectangle and passes the declared
// properties on. Events from the host reach the element's current callback.
const mountedViews = new Map(); // tag -> () => current props
// Tags the host made no view for (it keeps a few at most): nothing more is
// sent for them, and the element stays an empty placeholder.
const refusedTags = new Set();
let lastTag = 0;

export function refuseView(message) {
  if (!mountedViews.has(message.tag)) return;
  refusedTags.add(message.tag);
}

export function dispatchViewEvent(message) {
  const currentProps = mountedViews.get(message.tag);
  if (!currentProps || typeof message.prop !== 'string') return;
  const callback = currentProps()[message.prop];
  if (typeof callback === 'function') callback({ nativeEvent: message.body });
}

function declaredValues(props, propTypes) {
  const values = {};
  for (const [name, type] of Object.entries(propTypes)) {
    if (type === 'RCTDirectEventBlock') {
      values[name] = typeof props[name] === 'function';
    } else if (props[name] !== undefined) {
      values[name] = props[name];
    }
  }
  return values;
}

// Serialised for comparison, so a new object with the same content is not
// sent again; null when the value cannot be serialised at all.
function fingerprint(value) {
  try {
    return JSON.stringify(value) ?? 'undefined';
  } catch {
    return null;
  }
}

function displayedRect(element) {
  if (!element || !element.isConnected || element.getClientRects().length === 0) return null;
  const r = element.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return null;
  return { x: r.x, y: r.y, width: r.width, height: r.height };
}

function sameRect(a, b) {
  if (a === null || b === null) return a === b;
  return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}

function makeNativeComponent(managerName, propTypes) {
  function HalvoNativeView(props) {
    const [tag] = useState(() => ++lastTag);
    const elementRef = useRef(null);
    const propsRef = useRef(props);
    const sentRef = useRef(null); // name -> fingerprint of what the host has

    // Created before the first property update, removed at unmount.
    useLayoutEffect(() => {
      postQuietly({ t: 'createView', tag, manager: managerName });
      mountedViews.set(tag, () => propsRef.current);
      sentRef.current = {};
      let lastRect; // undefined: nothing sent yet
      let frame = 0;
      let stopped = false;
      const measure = () => {
        if (stopped || refusedTags.has(tag)) return;
        const rect = displayedRect(elementRef.current);
        if (lastRect === undefined || !sameRect(rect, lastRect)) {
          lastRect = rect;
          postQuietly({ t: 'layout', tag, rect });
        }
      };
      // Polled every frame: a move without a change of size shows nowhere else.
      const poll = () => {
        measure();
        frame = requestAnimationFrame(poll);
      };
      frame = requestAnimationFrame(poll);
      // The first rectangle right after the first property update (the next
      // effect), without waiting for a frame.
      queueMicrotask(measure);
      return () => {
        stopped = true;
        cancelAnimationFrame(frame);
        mountedViews.delete(tag);
        if (!refusedTags.delete(tag)) postQuietly({ t: 'removeView', tag });
      };
    }, [tag]);

    useLayoutEffect(() => {
      propsRef.current = props;
      const values = declaredValues(props, propTypes);
      const sent = sentRef.current;
      const changed = {};
      let any = false;
      for (const name of Object.keys(propTypes)) {
        if (!(name in values)) {
          // A property the element dropped goes back to its default.
          if (name in sent) {
            changed[name] = null;
            delete sent[name];
            any = true;
          }
          continue;
        }
        const print = fingerprint(values[name]);
        if (print === null) {
          console.error(`${managerName}: property ${name} cannot be sent to the host`);
          continue;
        }
        if (sent[name] !== print) {
          changed[name] = values[name];
          sent[name] = print;
          any = true;
        }
      }
      if (any && !refusedTags.has(tag)) postQuietly({ t: 'updateView', tag, props: changed });
    });

    const { style, children } = props;
    const rest = {};
    for (const [name, value] of Object.entries(props)) {
      if (!(name in propTypes) && name !== 'style' && name !== 'children') rest[name] = value;
    }
    return createElement(
      View,
      { ...rest, ref: elementRef, style, dataSet: { halvoNativeView: String(tag) } },
      children,
    );
  }
  HalvoNativeView.displayName = managerName;
  return HalvoNativeView;
}

// A host without the manager: the element still takes its place in the page,
// and the console says why nothing is drawn there.
function makeMissingComponent(managerName) {
  let warned = false;
  function MissingNativeView(props) {
    if (!warned) {
      warned = true;
      console.error(`requireNativeComponent: "${managerName}" is not a view manager of this host`);
    }
    const { style, children, testID } = props;
    return createElement(View, { style, testID }, children);
  }
  MissingNativeView.displayName = managerName;
  return MissingNativeView;
}

const components = new Map();

export function requireNativeComponent(managerName) {
  let component = components.get(managerName);
  if (!component) {
    const config = viewManagerConfig(managerName);
    component = config
      ? makeNativeComponent(managerName, plainObject(config.props))
      : makeMissingComponent(managerName);
    components.set(managerName, component);
  }
  return component;
}
