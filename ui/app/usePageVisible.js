import { useEffect, useState } from 'react';

// Whether the page can be seen: false while the window is hidden in the
// tray or minimised.
export default function usePageVisible() {
  const read = () => typeof document === 'undefined' || document.visibilityState !== 'hidden';
  const [visible, setVisible] = useState(read);
  useEffect(() => {
    const changed = () => setVisible(read());
    document.addEventListener('visibilitychange', changed);
    changed();
    return () => document.removeEventListener('visibilitychange', changed);
  }, []);
  return visible;
}
