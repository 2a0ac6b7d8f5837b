import { useState } from 'react';
import { requireNativeComponent, Text, View } from 'react-native';
import { styles } from './theme';

const HalvoConnectionAtlas = requireNativeComponent('HalvoConnectionAtlas');

// The connection atlas: a native view over this band, drawing the reading
// it is given. Kept mounted off screen (hidden), so that its page stays
// loaded.
export default function AtlasBand({ reading, source, onScreen }) {
  const [height, setHeight] = useState(0);
  const [unavailable, setUnavailable] = useState(false);
  const atlasState = { ...(reading ?? {}), source, visible: onScreen ? 1 : 0, viewport: { top: 0, height } };

  return (
    <View style={{ flex: 1, minHeight: 220 }}>
      <HalvoConnectionAtlas
        testID="atlas"
        style={{ flex: 1 }}
        atlasState={atlasState}
        onAtlasStatus={(e) => setUnavailable(e.nativeEvent?.status === 'unavailable')}
        onLayout={(e) => setHeight(Math.round(e.nativeEvent.layout.height))}
      />
      {unavailable ? (
        <Text style={[styles.small, { paddingHorizontal: 16, paddingVertical: 4 }]} testID="atlas-status">
          The map cannot be shown right now. It comes back when HalvoVPN’s window is shown again.
        </Text>
      ) : null}
    </View>
  );
}
