// Messages to the native host. The shell defines window.__halvoPost before the
// bundle runs; the message handler is the fallback when a page lacks it.
// Throws when the message cannot be serialised (cycle, BigInt): nothing is
// posted then.
export function postToNative(message) {
  if (typeof window.__halvoPost === 'function') {
    window.__halvoPost(message);
    return;
  }
  const handler = window.webkit?.messageHandlers?.halvoBridge;
  const text = JSON.stringify(message);
  if (handler) handler.postMessage(text);
}

// Posts without letting a failure reach the caller: for messages the page
// sends on its own account (views, mount, errors).
export function postQuietly(message) {
  try {
    postToNative(message);
  } catch (e) {
    // Nothing else can carry the news; the console may be forwarded.
    console.error('halvo bridge: could not post', message && message.t, e);
  }
}

// An error raised while handling a native message goes to the page's error
// reporting (window.onerror) without stopping the remaining messages.
export function reportLater(error) {
  if (typeof window.reportError === 'function') {
    window.reportError(error);
  } else {
    setTimeout(() => {
      throw error;
    });
  }
}
