// The atlas's reading schedule. The tunnel counts traffic only while its
// recording lease (4.5 s) is renewed, and a read that comes later finds an
// empty interval: reads come every 2 s while the atlas is on screen, each
// asking for the egress trace. When the atlas leaves the screen recording is
// stopped and nothing is read until it is back.

export const READ_INTERVAL_MS = 2000;

function parseReading(text) {
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// invoke(action, args) answers the desktop module's JSON text.
// onReading(reading, source) gets each reading that was not overtaken.
export function createAtlasReader({ invoke, onReading, timers = globalThis, interval = READ_INTERVAL_MS }) {
  let source = null; // null: off screen
  let timer = null;
  let inFlight = null; // the generation of the read that runs
  // Raised at every stop and source change: older answers are dropped.
  let generation = 0;

  function read() {
    if (source === null || inFlight === generation) return;
    const asked = generation;
    inFlight = asked;
    const askedSource = source;
    Promise.resolve()
      .then(() => invoke('readAtlasTraffic', { source: askedSource, trace: true }))
      .then(
        (text) => {
          if (inFlight === asked) inFlight = null;
          if (asked !== generation) return;
          // "null": nothing to show now; the last reading stays.
          const reading = parseReading(text);
          if (reading) onReading(reading, askedSource);
        },
        () => {
          if (inFlight === asked) inFlight = null;
        },
      );
  }

  function stopTimer() {
    if (timer !== null) timers.clearInterval(timer);
    timer = null;
  }

  return {
    // On screen with a source ("vpn" or "direct"), or off screen (null).
    show(nextSource) {
      const next = nextSource === 'vpn' || nextSource === 'direct' ? nextSource : null;
      if (next === source) return;
      const wasShown = source !== null;
      generation += 1;
      stopTimer();
      source = next;
      if (next === null) {
        if (wasShown) Promise.resolve(invoke('stopAtlasTraffic', {})).catch(() => {});
        return;
      }
      // A read still in flight belongs to the old generation: its answer is
      // dropped, and the new source reads at once.
      read();
      timer = timers.setInterval(read, interval);
    },
    get source() {
      return source;
    },
  };
}
