import { ActivityIndicator, Text, View } from 'react-native';
import AtlasBand from './AtlasBand';
import Button from './Button';
import DestinationList from './DestinationList';
import { colors, styles } from './theme';
import { failureSentence, healthWords, permissionWords, stateWords } from './words';

// The connection: its state, what may be done, why it failed, the atlas
// and its destinations.
export default function HomeScreen({
  shown,
  status,
  server,
  permission,
  permissionProblem,
  onAllow,
  asking,
  actions,
  busy,
  failure,
  health,
  onConnect,
  onDisconnect,
  onServers,
  reading,
  atlasSource,
}) {
  const state = status?.state ?? 'disconnected';
  const { title: permissionTitle, advice } = permissionWords(permission);
  const sentence = failureSentence(failure);

  return (
    <View style={{ flex: 1, display: shown ? 'flex' : 'none' }} testID="home">
      <View style={styles.section}>
        <Text style={styles.title} testID="state">
          {stateWords(state, status?.serverId ?? server)}
        </Text>
        {state === 'connected' ? (
          <Text style={health === 'online' ? styles.good : styles.small} testID="health">
            {healthWords(health)}
          </Text>
        ) : null}
      </View>

      {permission !== 'granted' ? (
        <View style={styles.section} testID="permission">
          <Text style={styles.heading}>VPN permission</Text>
          <Text style={styles.text}>{permissionTitle}</Text>
          {advice ? <Text style={styles.small}>{advice}</Text> : null}
          {permission === 'required' || permission === 'denied' ? (
            <View style={[styles.row, { marginTop: 6 }]}>
              <Button testID="request-permission" title="Allow VPN" onPress={onAllow} disabled={asking} />
              {asking ? <ActivityIndicator color={colors.accent} size="small" /> : null}
            </View>
          ) : null}
          {permissionProblem ? <Text style={styles.error}>{permissionProblem}</Text> : null}
        </View>
      ) : null}

      <View style={styles.section}>
        {server ? (
          <Text style={styles.small} testID="server">
            Server: {server}
          </Text>
        ) : (
          <View style={styles.row}>
            <Text style={styles.small}>No server yet: add an OpenVPN profile.</Text>
            <Button kind="plain" title="Servers…" onPress={onServers} />
          </View>
        )}
        <View style={[styles.row, { marginTop: 6 }]}>
          <Button testID="connect" title="Connect" onPress={onConnect} disabled={!actions.connect} />
          <Button testID="disconnect" title="Disconnect" onPress={onDisconnect} disabled={!actions.disconnect} />
          {busy ? <ActivityIndicator testID="busy" color={colors.accent} size="small" /> : null}
        </View>
        {sentence ? (
          <Text style={[styles.error, { marginTop: 6 }]} testID="failure">
            {sentence}
          </Text>
        ) : null}
      </View>

      <AtlasBand reading={reading} source={atlasSource} onScreen={shown} />
      {shown ? <DestinationList reading={reading} /> : null}
    </View>
  );
}
