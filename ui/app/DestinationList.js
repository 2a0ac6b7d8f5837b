import { useEffect, useRef, useState } from 'react';
import { ActivityIndicator, Pressable, ScrollView, Text, View } from 'react-native';
import Button from './Button';
import { desktopInvoke } from './native';
import { colors, styles } from './theme';
import { destinationWords, hopWords, latencyWords, routeWords } from './words';

const SHOWN = 12;

// The reading's destinations under the map. Choosing one measures its
// latency; its route is traced on request. One measurement and one trace
// at a time.
export default function DestinationList({ reading }) {
  const [chosen, setChosen] = useState(null);
  const [latency, setLatency] = useState(undefined); // undefined: measuring
  const [route, setRoute] = useState(null); // null | 'tracing' | result | 'failed'
  const asked = useRef(0);

  const destinations = (Array.isArray(reading?.traffic) ? reading.traffic : [])
    .filter((d) => d && typeof d.address === 'string')
    .sort((a, b) => Number(b.bytes) - Number(a.bytes))
    .slice(0, SHOWN);

  useEffect(() => {
    if (chosen === null) return undefined;
    const mine = ++asked.current;
    setLatency(undefined);
    setRoute(null);
    desktopInvoke('probeLatency', { ip: chosen })
      .catch(() => null)
      .then((ms) => {
        if (mine === asked.current) setLatency(typeof ms === 'number' ? ms : null);
      });
    return undefined;
  }, [chosen]);

  const trace = () => {
    const mine = asked.current;
    setRoute('tracing');
    desktopInvoke('traceAtlasRoute', { ip: chosen })
      .then(
        (result) => (result && Array.isArray(result.hops) ? result : 'failed'),
        () => 'failed',
      )
      .then((result) => {
        if (mine === asked.current) setRoute(result);
      });
  };

  if (destinations.length === 0) {
    return (
      <View style={styles.section}>
        <Text style={styles.small} testID="destinations-empty">No destinations in the last few seconds.</Text>
      </View>
    );
  }

  return (
    <ScrollView style={{ maxHeight: 220, borderTopWidth: 1, borderTopColor: colors.border }} testID="destinations">
      <View style={{ paddingHorizontal: 8, paddingVertical: 6 }}>
        {destinations.map((d) => (
          <View key={d.address}>
            <Pressable
              accessibilityRole="button"
              testID={`destination-${d.address}`}
              onPress={() => setChosen(chosen === d.address ? null : d.address)}
              style={[styles.listRow, chosen === d.address && styles.listRowSelected]}
            >
              <Text style={styles.text}>{d.address}</Text>
              <Text style={styles.small}>{destinationWords(d)}</Text>
            </Pressable>
            {chosen === d.address ? (
              <View style={{ paddingHorizontal: 16, paddingBottom: 8, gap: 4 }}>
                <Text style={styles.small} testID="latency">
                  Latency: {latency === undefined ? 'measuring…' : latencyWords(latency)}
                </Text>
                {route === null ? (
                  <View style={styles.row}>
                    <Button kind="plain" title="Show route" testID="show-route" onPress={trace} />
                  </View>
                ) : route === 'tracing' ? (
                  <View style={styles.row}>
                    <ActivityIndicator color={colors.accent} size="small" />
                    <Text style={styles.small}>Tracing the route…</Text>
                  </View>
                ) : route === 'failed' ? (
                  <Text style={styles.small}>The route could not be traced.</Text>
                ) : (
                  <View testID="route">
                    {route.hops.map((hop, i) => (
                      <Text key={i} style={styles.small}>
                        {hopWords(hop)}
                      </Text>
                    ))}
                    <Text style={styles.small}>{routeWords(route)}</Text>
                  </View>
                )}
              </View>
            ) : null}
          </View>
        ))}
      </View>
    </ScrollView>
  );
}
