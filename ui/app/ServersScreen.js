import { useRef } from 'react';
import { Pressable, ScrollView, Text, View } from 'react-native';
import Button from './Button';
import { styles } from './theme';
import { profileRefusalSentence } from './words';

// The servers the person added, each an OpenVPN profile named by its file.
// The file input stays hidden: the host's own file chooser opens from the
// button, and no stale tooltip of the input hangs over the page.
export default function ServersScreen({ servers, selected, onSelect, onRemove, onFile, refusal, ready, locked }) {
  const input = useRef(null);
  const pick = (event) => {
    const file = event.target.files && event.target.files[0];
    event.target.value = '';
    if (file) onFile(file);
  };

  return (
    <ScrollView style={{ flex: 1 }} testID="servers">
      <View style={styles.section}>
        <Text style={styles.heading}>Servers</Text>
        {servers.length === 0 ? (
          <Text style={styles.small}>No servers yet. Add the OpenVPN profile (.ovpn or .conf) your provider gave you.</Text>
        ) : null}
        {servers.map((serverId) => (
          <View key={serverId} style={[styles.row, { justifyContent: 'space-between' }]}>
            <Pressable
              accessibilityRole="radio"
              accessibilityState={{ checked: serverId === selected, disabled: locked }}
              disabled={locked}
              testID={`server-${serverId}`}
              onPress={() => onSelect(serverId)}
              style={[styles.listRow, { flex: 1 }, serverId === selected && styles.listRowSelected]}
            >
              <Text style={styles.text}>
                {serverId === selected ? '● ' : '○ '}
                {serverId}
              </Text>
            </Pressable>
            <Button kind="plain" title="Remove" disabled={locked} onPress={() => onRemove(serverId)} />
          </View>
        ))}
        <View style={[styles.row, { marginTop: 8 }]}>
          <Button
            testID="add-profile"
            title="Add profile…"
            disabled={!ready}
            onPress={() => input.current && input.current.click()}
          />
        </View>
        <input
          ref={input}
          type="file"
          accept=".ovpn,.conf"
          data-testid="profile"
          onChange={pick}
          tabIndex={-1}
          aria-hidden="true"
          style={{ display: 'none' }}
        />
        {refusal ? <Text style={[styles.error, { marginTop: 6 }]}>{profileRefusalSentence(refusal)}</Text> : null}
        {locked ? <Text style={styles.small}>Disconnect to change the server.</Text> : null}
      </View>
    </ScrollView>
  );
}
