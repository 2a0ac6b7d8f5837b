import { Pressable, Text } from 'react-native';
import { styles } from './theme';

export default function Button({ title, onPress, disabled, testID, kind = 'primary' }) {
  return (
    <Pressable
      testID={testID}
      accessibilityRole="button"
      accessibilityState={{ disabled: Boolean(disabled) }}
      disabled={disabled}
      onPress={onPress}
      style={[styles.button, kind === 'plain' && styles.buttonPlain, disabled && styles.buttonDisabled]}
    >
      <Text style={styles.buttonText}>{title}</Text>
    </Pressable>
  );
}
