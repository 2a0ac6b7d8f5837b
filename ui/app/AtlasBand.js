import { useEffect, useRef, useState } from 'react';
import { requireNativeComponent, Text, View } from 'react-native';
import { Desktop } from './native';
import { styles } from './theme';

const HalvoConnectionAtlas = requireNativeComponent('HalvoConnectionAtlas');
const READ_INTERVAL_MS = 5000;

// The connection atlas: a native view over this band, fed with traffic
// readings of the tunnel while connected and of the machine otherwise.
export default function AtlasBand({ connected }) {
  const [reading, setReading] = useState({});
  const [height, setHeight] = useState(0);
  const [atlasStatus, setAtlasStatus] = useState(null);
  const source = connected ? 'vpn' : 'direct';
  const sourceRef = useRef(source);
  sourceRef.current = source;

  useEffect(() => {
    if (!Desktop) return undefined;
    let alive = true;
    let inFlight = false;
    const read = () => {
      if (inFlight) return;
      inFlight = true;
      Desktop.invoke('readAtlasTraffic', JSON.stringify({ source: sourceRef.current }))
        .then((text) => {
          // "null" (nothing to show now) keeps the last reading.
          const value = JSON.parse(text);
          if (alive && value !== null && typeof value === 'object' && !Array.isArray(value)) setReading(value);
        })
        .catch(() => {})
        .finally(() => {
          inFlight = false;
        });
    };
    read();
    const timer = setInterval(read, READ_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [source]);

  const atlasState = { ...reading, visible: 1, viewport: { top: 0, height } };

  return (
    <View style={{ flex: 1, minHeight: 300 }}>
      <HalvoConnectionAtlas
        testID="atlas"
        style={{ flex: 1 }}
        atlasState={atlasState}
        onAtlasStatus={(e) => setAtlasStatus(e.nativeEvent && e.nativeEvent.status)}
        onLayout={(e) => setHeight(Math.round(e.nativeEvent.layout.height))}
      />
      <Text style={[styles.small, { paddingHorizontal: 16, paddingVertical: 4 }]} testID="atlas-status">
        Atlas: {atlasStatus ?? 'loading'}
      </Text>
    </View>
  );
}
