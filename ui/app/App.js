import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Text, View } from 'react-native';
import { createConnectionCheck, HEALTH_CODES } from './connectionCheck';
import { availableActions, isActive, routeMenuCommand, trayRecord } from './connectionRules';
import HomeScreen from './HomeScreen';
import { Desktop, desktopInvoke, listen, recordEvent, Vpn } from './native';
import { normalisePreferences, preferencesWith } from './preferences';
import { checkProfileFile, createProfileStore, MAX_PROFILE_BYTES, MAX_SERVERS, restoreServers, withoutServer, withServer } from './profileStore';
import ServersScreen from './ServersScreen';
import SettingsScreen from './SettingsScreen';
import TabBar from './TabBar';
import { colors, styles } from './theme';
import useAtlasReadings from './useAtlasReadings';
import usePageVisible from './usePageVisible';
import useVpnStatus from './useVpnStatus';
import { DESKTOP_FAILURE, permissionRejectionSentence } from './words';

function pageStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const memoryStorage = () => {
  const items = new Map();
  return {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => items.set(k, String(v)),
    removeItem: (k) => items.delete(k),
  };
};

function readFile(file) {
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === 'string' ? reader.result : null);
    reader.onerror = () => resolve(null);
    reader.readAsText(file);
  });
}

export default function App() {
  const [status, acceptStatus] = useVpnStatus();
  const [screen, setScreen] = useState('home');
  const [permission, setPermission] = useState(null);
  const [permissionProblem, setPermissionProblem] = useState(null);
  const [asking, setAsking] = useState(false);
  const [preferences, setPreferences] = useState(null); // null until read
  const [notice, setNotice] = useState(null);
  const [servers, setServers] = useState([]);
  const [selected, setSelected] = useState(null);
  const [refusal, setRefusal] = useState(null);
  const [busy, setBusy] = useState(null); // the call that runs
  const [failure, setFailure] = useState(null); // code of the last answer
  const [health, setHealth] = useState(null);
  const [reading, setReading] = useState(null);
  const visible = usePageVisible();

  const store = useMemo(() => createProfileStore(pageStorage() ?? memoryStorage()), []);
  const state = status?.state ?? 'disconnected';
  const actions = availableActions({ state, busy, hasServer: selected !== null, permission });
  const server = isActive(state) && status?.serverId ? status.serverId : selected ?? '';

  // Preferences: read once; nothing is saved before they were read, so a
  // record that could not be read is not overwritten with defaults.
  const preferencesRef = useRef(null);
  preferencesRef.current = preferences;
  useEffect(() => {
    desktopInvoke('readPreferences').then(
      (record) => {
        const normal = normalisePreferences(record);
        setPreferences(normal);
        const restored = restoreServers(normal, store);
        setServers(restored.servers);
        setSelected(restored.selected);
      },
      () => setNotice('HalvoVPN could not read its settings. Changes cannot be kept until it is started again.'),
    );
  }, [store]);

  const savePreferences = useCallback((changes) => {
    if (preferencesRef.current === null) return;
    const next = preferencesWith(preferencesRef.current, changes);
    preferencesRef.current = next;
    setPreferences(next);
    desktopInvoke('savePreferences', next).catch(() => setNotice(DESKTOP_FAILURE));
  }, []);

  // Permission.
  useEffect(() => {
    Vpn?.getPermissions().then(setPermission, (e) => setPermissionProblem(permissionRejectionSentence(e.code, e.message)));
  }, []);
  const allow = useCallback(() => {
    setAsking(true);
    setPermissionProblem(null);
    Vpn.requestPermissions()
      .then(setPermission, (e) => setPermissionProblem(permissionRejectionSentence(e.code, e.message)))
      .finally(() => setAsking(false));
  }, []);

  // Connect and disconnect.
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const finish = useCallback(
    (outcome) => {
      if (!outcome || typeof outcome !== 'object') return;
      acceptStatus(outcome.status);
      const code = outcome.errorCode ?? null;
      setFailure(code);
      // A failure of a connect from the tray is shown, unless the window is
      // going away on purpose.
      if (code !== null && code !== 'cancelled' && !visibleRef.current) desktopInvoke('showWindow').catch(() => {});
    },
    [acceptStatus],
  );
  const connect = useCallback(() => {
    if (!Vpn || selected === null) return;
    const text = store.text(selected);
    if (text === null) {
      setRefusal('unreadable');
      setScreen('servers');
      return;
    }
    setBusy('connect');
    setFailure(null);
    savePreferences({ lastServerId: selected });
    Vpn.connect(selected, text)
      .then(finish, () => setFailure('native_error'))
      .finally(() => setBusy((b) => (b === 'connect' ? null : b)));
  }, [selected, store, finish, savePreferences]);
  const disconnect = useCallback(() => {
    if (!Vpn) return;
    setBusy('disconnect');
    setFailure(null);
    Vpn.disconnect()
      .then(finish, () => setFailure('native_error'))
      .finally(() => setBusy((b) => (b === 'disconnect' ? null : b)));
  }, [finish]);

  // The connection check, fed by the tunnel's readings while connected.
  const check = useRef(null);
  if (check.current === null) {
    check.current = createConnectionCheck({
      probe: (ip) => desktopInvoke('probeLatency', { ip }),
      onVerdict: (verdict) => {
        setHealth(verdict);
        recordEvent('connectionHealth', HEALTH_CODES[verdict]);
      },
    });
  }
  const stateRef = useRef(state);
  stateRef.current = state;
  useEffect(() => {
    if (state !== 'connected') {
      check.current.reset();
      setHealth(null);
    }
  }, [state]);

  // The atlas reads only while it is on screen.
  const atlasSource = state === 'connected' ? 'vpn' : 'direct';
  const atlasShown = screen === 'home' && visible;
  useAtlasReadings(atlasShown ? atlasSource : null, (next, from) => {
    setReading(next);
    if (from === 'vpn' && stateRef.current === 'connected') check.current.observe(next);
  });
  useEffect(() => setReading(null), [atlasSource]);

  // Servers.
  const addFile = useCallback(
    async (file) => {
      setRefusal(null);
      recordEvent('profileRequested');
      const text = typeof file.size === 'number' && file.size > MAX_PROFILE_BYTES ? null : await readFile(file);
      const checked = checkProfileFile({ name: file.name, size: file.size, text });
      let why = checked.refused ?? null;
      if (!why && !servers.includes(checked.profile.serverId) && servers.length >= MAX_SERVERS) why = 'tooMany';
      if (!why && !store.keep(checked.profile)) why = 'noRoom';
      if (why) {
        recordEvent('profileFailed');
        setRefusal(why);
        return;
      }
      recordEvent('profileResult');
      const list = withServer(servers, checked.profile.serverId);
      setServers(list);
      setSelected(checked.profile.serverId);
      savePreferences({ favorites: list, lastServerId: checked.profile.serverId });
    },
    [servers, store, savePreferences],
  );
  const selectServer = useCallback(
    (serverId) => {
      setSelected(serverId);
      savePreferences({ lastServerId: serverId });
    },
    [savePreferences],
  );
  const removeServer = useCallback(
    (serverId) => {
      const list = withoutServer(servers, serverId);
      store.forget(serverId);
      setServers(list);
      const next = selected === serverId ? list[0] ?? null : selected;
      setSelected(next);
      savePreferences({ favorites: list, lastServerId: next });
    },
    [servers, selected, store, savePreferences],
  );

  // Menu commands of the tray item; the handlers are read when a command
  // comes, so the subscription stays for the life of the page.
  const commands = useRef({});
  commands.current = { connect, disconnect, state, actions, selected };
  useEffect(
    () =>
      listen(Desktop, 'halvoDesktopAction', (command) => {
        const now = commands.current;
        const route = routeMenuCommand(command, now.state);
        if (!route) return;
        if (route.screen) setScreen(route.screen);
        else if (route.call === 'connect') {
          if (now.actions.connect) now.connect();
          else setScreen(now.selected === null ? 'servers' : 'home');
        } else if (route.call === 'disconnect' && now.actions.disconnect) now.disconnect();
      }),
    [],
  );

  // The tray item mirrors the connection and the check's verdict.
  const tray = trayRecord({ state, health, server, actions });
  const trayText = JSON.stringify(tray);
  useEffect(() => {
    desktopInvoke('updateTray', tray).catch(() => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [trayText]);

  return (
    <View style={{ flex: 1, minHeight: '100vh', backgroundColor: colors.background }}>
      <TabBar screen={screen} onScreen={setScreen} />
      {notice ? (
        <View style={styles.section}>
          <Text style={styles.error}>{notice}</Text>
        </View>
      ) : null}
      <HomeScreen
        shown={screen === 'home'}
        status={status}
        server={server}
        permission={permission}
        permissionProblem={permissionProblem}
        onAllow={allow}
        asking={asking}
        actions={actions}
        busy={busy !== null}
        failure={failure ?? (state === 'failed' ? status?.failureCode ?? null : null)}
        health={health}
        onConnect={connect}
        onDisconnect={disconnect}
        onServers={() => setScreen('servers')}
        reading={reading}
        atlasSource={atlasSource}
      />
      {screen === 'servers' ? (
        <ServersScreen
          servers={servers}
          selected={selected}
          onSelect={selectServer}
          onRemove={removeServer}
          onFile={addFile}
          refusal={refusal}
          ready={preferences !== null}
          locked={isActive(state)}
        />
      ) : null}
      {screen === 'settings' ? <SettingsScreen preferences={preferences} onSave={savePreferences} /> : null}
    </View>
  );
}
