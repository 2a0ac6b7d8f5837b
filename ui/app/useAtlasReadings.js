import { useEffect, useRef } from 'react';
import { createAtlasReader } from './atlasReader';
import { desktopInvokeText } from './native';

// Runs the atlas's reading schedule: `source` ("vpn" or "direct") while the
// atlas is on screen, null while it is not. Each reading goes to onReading.
export default function useAtlasReadings(source, onReading) {
  const callback = useRef(onReading);
  callback.current = onReading;
  const reader = useRef(null);
  if (reader.current === null) {
    reader.current = createAtlasReader({
      invoke: desktopInvokeText,
      onReading: (reading, from) => callback.current(reading, from),
    });
  }
  useEffect(() => {
    reader.current.show(source);
  }, [source]);
  useEffect(() => () => reader.current.show(null), []);
}
