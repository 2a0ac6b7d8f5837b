import { Pressable, Text, View } from 'react-native';
import { styles } from './theme';

const TABS = [
  ['home', 'Home'],
  ['servers', 'Servers'],
  ['settings', 'Settings'],
];

export default function TabBar({ screen, onScreen }) {
  return (
    <View style={styles.tabBar} accessibilityRole="tablist">
      {TABS.map(([id, title]) => (
        <Pressable
          key={id}
          testID={`tab-${id}`}
          accessibilityRole="tab"
          accessibilityState={{ selected: screen === id }}
          onPress={() => onScreen(id)}
          style={[styles.tab, screen === id && styles.tabSelected]}
        >
          <Text style={[styles.tabText, screen === id && styles.tabTextSelected]}>{title}</Text>
        </Pressable>
      ))}
    </View>
  );
}
