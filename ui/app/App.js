import { useCallback, useEffect, useRef, useState } from 'react';
import { Text, View } from 'react-native';
import AtlasBand from './AtlasBand';
import Button from './Button';
import PermissionPanel from './PermissionPanel';
import ProfilePicker from './ProfilePicker';
import useVpnStatus from './useVpnStatus';
import { ACTIVE_STATES, Desktop, desktopInvoke, listen, Vpn } from './native';
import { colors, styles } from './theme';

export default function App() {
  const [status, acceptStatus] = useVpnStatus();
  const [permission, setPermission] = useState(null);
  const [profile, setProfile] = useState(null);
  const [errorCode, setErrorCode] = useState(null);
  const [busy, setBusy] = useState(false);
  const [lastCommand, setLastCommand] = useState(null);

  const state = status?.state ?? 'disconnected';
  const active = ACTIVE_STATES.includes(state);
  const canStart = profile !== null && permission === 'granted';

  const finish = useCallback(
    (outcome) => {
      if (outcome && typeof outcome === 'object') {
        acceptStatus(outcome.status);
        setErrorCode(outcome.errorCode ?? null);
      }
    },
    [acceptStatus],
  );

  const connect = useCallback(() => {
    if (!Vpn) return;
    setBusy(true);
    setErrorCode(null);
    // Without a profile the native side refuses with its own failure code,
    // which is shown like any other.
    Vpn.connect(profile?.serverId ?? '', profile?.text ?? '')
      .then(finish, (e) => setErrorCode(e.code ?? e.message))
      .finally(() => setBusy(false));
  }, [profile, finish]);

  const disconnect = useCallback(() => {
    if (!Vpn) return;
    setBusy(true);
    Vpn.disconnect()
      .then(finish, (e) => setErrorCode(e.code ?? e.message))
      .finally(() => setBusy(false));
  }, [finish]);

  // Menu commands of the tray item; the handlers are read when a command
  // comes, so the subscription stays for the life of the page.
  const commands = useRef({});
  commands.current = { connect, disconnect, active };
  useEffect(
    () =>
      listen(Desktop, 'halvoDesktopAction', (command) => {
        setLastCommand(String(command));
        const { connect: start, disconnect: stop, active: isActive } = commands.current;
        if (command === 'connect' || (command === 'toggle' && !isActive)) start();
        else if (command === 'disconnect' || (command === 'toggle' && isActive)) stop();
      }),
    [],
  );

  // The tray item mirrors the connection.
  const server = status?.serverId ?? profile?.serverId ?? '';
  useEffect(() => {
    if (!Desktop) return;
    desktopInvoke('updateTray', {
      state,
      canConnect: active || canStart,
      server,
      action: active ? 'Disconnect' : 'Connect',
    }).catch((e) => console.warn('updateTray failed:', e.message));
  }, [state, active, canStart, server]);

  return (
    <View style={{ flex: 1, minHeight: '100vh', backgroundColor: colors.background }}>
      <View style={styles.section}>
        <Text style={[styles.text, { fontSize: 20, fontWeight: '700' }]}>HalvoVPN</Text>
        <Text style={styles.text} testID="state">
          {state}
          {status?.serverId ? ` · ${status.serverId}` : ''}
        </Text>
        {status?.failureCode ? <Text style={styles.error}>Failure: {status.failureCode}</Text> : null}
      </View>
      <PermissionPanel permission={permission} onPermission={setPermission} />
      <ProfilePicker profile={profile} onProfile={setProfile} />
      <View style={styles.section}>
        <View style={styles.row}>
          <Button testID="connect" title="Connect" onPress={connect} disabled={busy} />
          <Button testID="disconnect" title="Disconnect" onPress={disconnect} disabled={busy} />
        </View>
        {errorCode !== null && <Text style={styles.error} testID="error-code">Error: {String(errorCode)}</Text>}
        {lastCommand !== null && <Text style={styles.small}>Last menu command: {lastCommand}</Text>}
      </View>
      <AtlasBand connected={state === 'connected'} />
    </View>
  );
}
