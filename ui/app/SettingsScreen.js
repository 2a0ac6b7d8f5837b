import { useEffect, useState } from 'react';
import { Pressable, ScrollView, Switch, Text, View } from 'react-native';
import Button from './Button';
import { desktopInvoke } from './native';
import { colors, styles } from './theme';
import { autostartWords, DESKTOP_FAILURE } from './words';

function Choice({ title, checked, onPress, testID }) {
  return (
    <Pressable
      accessibilityRole="radio"
      accessibilityState={{ checked }}
      testID={testID}
      onPress={onPress}
      style={[styles.listRow, checked && styles.listRowSelected]}
    >
      <Text style={styles.text}>
        {checked ? '● ' : '○ '}
        {title}
      </Text>
    </Pressable>
  );
}

function Toggle({ title, value, onValueChange, disabled, testID }) {
  return (
    <View style={[styles.row, { justifyContent: 'space-between', paddingVertical: 4 }]}>
      <Text style={styles.text}>{title}</Text>
      <Switch
        testID={testID}
        value={value}
        disabled={disabled}
        onValueChange={onValueChange}
        trackColor={{ false: colors.border, true: colors.accent }}
      />
    </View>
  );
}

// The preferences and the start at login.
export default function SettingsScreen({ preferences, onSave }) {
  const [autostart, setAutostart] = useState(null);
  const [working, setWorking] = useState(false);
  const [problem, setProblem] = useState(null);

  useEffect(() => {
    desktopInvoke('getAutostart').then(setAutostart, () => setProblem(DESKTOP_FAILURE));
  }, []);

  const switchAutostart = (enabled) => {
    setWorking(true);
    setProblem(null);
    desktopInvoke('setAutostart', { enabled })
      .then(setAutostart, () => {
        setProblem(DESKTOP_FAILURE);
        return desktopInvoke('getAutostart').then(setAutostart, () => {});
      })
      .finally(() => setWorking(false));
  };

  const openSettings = () => {
    setProblem(null);
    desktopInvoke('openAutostartSettings').catch(() => setProblem(DESKTOP_FAILURE));
  };

  const loaded = preferences !== null;
  return (
    <ScrollView style={{ flex: 1 }} testID="settings">
      <View style={styles.section}>
        <Text style={styles.heading}>Window</Text>
        <Toggle
          title="Start minimised"
          testID="start-minimised"
          value={loaded && preferences.startMinimized}
          disabled={!loaded}
          onValueChange={(startMinimized) => onSave({ startMinimized })}
        />
        <Text style={[styles.small, { marginTop: 8 }]}>When you close the window</Text>
        <Choice
          title="Closing the window disconnects and keeps HalvoVPN in the tray"
          testID="close-to-tray"
          checked={loaded && preferences.closeToTray}
          onPress={() => loaded && onSave({ closeToTray: true })}
        />
        <Choice
          title="Closing the window disconnects and quits HalvoVPN"
          testID="close-quits"
          checked={loaded && !preferences.closeToTray}
          onPress={() => loaded && onSave({ closeToTray: false })}
        />
      </View>
      <View style={styles.section}>
        <Text style={styles.heading}>Login</Text>
        <Toggle
          title="Start at login"
          testID="start-at-login"
          value={Boolean(autostart && (autostart.enabled || autostart.requiresApproval))}
          disabled={autostart === null || working}
          onValueChange={switchAutostart}
        />
        <Text style={styles.small} testID="autostart">
          {autostartWords(autostart)}
        </Text>
        <View style={[styles.row, { marginTop: 6 }]}>
          <Button kind="plain" title="Open startup settings" testID="open-autostart-settings" onPress={openSettings} />
        </View>
        {problem ? <Text style={styles.error}>{problem}</Text> : null}
      </View>
    </ScrollView>
  );
}
