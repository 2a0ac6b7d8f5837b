import { useCallback, useEffect, useRef, useState } from 'react';
import { listen, Vpn } from './native';

// The VPN status: the first answer of getStatus(), then every
// "halvoVpnStatusChanged" event. A status older than the one shown (lower
// revision) is ignored, whichever way it came.
export default function useVpnStatus() {
  const [status, setStatus] = useState(null);
  const alive = useRef(true);

  const accept = useCallback((next) => {
    if (!alive.current || next === null || typeof next !== 'object') return;
    setStatus((previous) =>
      previous && Number(next.revision) < Number(previous.revision) ? previous : next,
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    const unlisten = listen(Vpn, 'halvoVpnStatusChanged', accept);
    Vpn?.getStatus().then(accept, (e) => console.warn('getStatus failed:', e.message));
    return () => {
      alive.current = false;
      unlisten();
    };
  }, [accept]);

  return [status, accept];
}
