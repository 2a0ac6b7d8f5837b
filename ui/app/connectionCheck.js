// The connection check: once connected, is the internet reached through
// the tunnel? It takes the busiest located address of the tunnel's own
// readings, measures its latency and then watches the next readings for it:
//  - no echo came back: "unreachable";
//  - the echo came back and the tunnel counted it (or the egress trace left
//    through the tunnel): "online";
//  - the echo came back but the tunnel never counted it, so the traffic
//    left outside the tunnel: "mismatch".
// A verdict is checked again later: soon after a failure, rarely after
// success.

export const HEALTH_CODES = Object.freeze({ online: 0, unreachable: 1, mismatch: 2 });

const IPV4 = /^[0-9]{1,3}(\.[0-9]{1,3}){3}$/;

function destinationsOf(reading) {
  return reading && Array.isArray(reading.traffic) ? reading.traffic : [];
}

function isProbeable(destination) {
  return (
    destination !== null &&
    typeof destination === 'object' &&
    typeof destination.address === 'string' &&
    IPV4.test(destination.address) &&
    destination.address.split('.').every((part) => Number(part) <= 255) &&
    destination.location !== null &&
    typeof destination.location === 'object'
  );
}

// The busiest located IPv4 destination of a reading, or null.
export function probeTarget(reading) {
  let best = null;
  for (const destination of destinationsOf(reading)) {
    if (!isProbeable(destination)) continue;
    if (best === null || Number(destination.bytes) > Number(best.bytes)) best = destination;
  }
  return best ? best.address : null;
}

export function healthVerdict({ latency, seenInTunnel }) {
  if (typeof latency !== 'number' || !Number.isFinite(latency)) return 'unreachable';
  return seenInTunnel ? 'online' : 'mismatch';
}

function carried(reading, address) {
  if (reading && reading.egress && typeof reading.egress === 'object') return true;
  return destinationsOf(reading).some((d) => d && d.address === address && Number(d.packets) > 0);
}

// probe(address) resolves with milliseconds or null; onVerdict(verdict) is
// called with each verdict reached. Feed it with observe() for every tunnel
// reading while connected; reset() when the connection ends.
export function createConnectionCheck({
  probe,
  onVerdict,
  now = () => Date.now(),
  watchReadings = 3,
  recheckAfterMs = 5 * 60 * 1000,
  retryAfterMs = 30 * 1000,
}) {
  let phase = 'waiting'; // waiting | probing | watching | done
  let target = null;
  let latency = null;
  let readingsLeft = 0;
  let nextCheckAt = 0;
  let token = 0;

  function finish(verdict) {
    phase = 'done';
    nextCheckAt = now() + (verdict === 'online' ? recheckAfterMs : retryAfterMs);
    onVerdict(verdict);
  }

  function observe(reading) {
    if (phase === 'done') {
      if (now() < nextCheckAt) return;
      phase = 'waiting';
    }
    if (phase === 'waiting') {
      const address = probeTarget(reading);
      if (address === null) return;
      phase = 'probing';
      target = address;
      const mine = ++token;
      Promise.resolve()
        .then(() => probe(address))
        .then(
          (milliseconds) => {
            if (mine !== token) return;
            latency = milliseconds;
            if (healthVerdict({ latency, seenInTunnel: true }) === 'unreachable') return finish('unreachable');
            phase = 'watching';
            readingsLeft = watchReadings;
          },
          () => {
            if (mine === token) finish('unreachable');
          },
        );
      return;
    }
    if (phase === 'watching') {
      if (carried(reading, target)) return finish(healthVerdict({ latency, seenInTunnel: true }));
      readingsLeft -= 1;
      if (readingsLeft <= 0) finish(healthVerdict({ latency, seenInTunnel: false }));
    }
  }

  return {
    observe,
    reset() {
      token += 1;
      phase = 'waiting';
      target = null;
      latency = null;
      nextCheckAt = 0;
    },
    get phase() {
      return phase;
    },
  };
}
