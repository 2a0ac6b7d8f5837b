import { StyleSheet } from 'react-native';

export const colors = {
  background: '#071415',
  panel: '#0e2224',
  border: '#1d3a3d',
  text: '#ffffff',
  muted: '#a9c2c4',
  accent: '#3ba3a8',
  error: '#f7665a',
};

export const styles = StyleSheet.create({
  section: {
    paddingHorizontal: 16,
    paddingVertical: 10,
    borderBottomWidth: 1,
    borderBottomColor: colors.border,
  },
  heading: { color: colors.muted, fontSize: 12, textTransform: 'uppercase', letterSpacing: 1, marginBottom: 4 },
  text: { color: colors.text, fontSize: 15 },
  small: { color: colors.muted, fontSize: 12 },
  error: { color: colors.error, fontSize: 13 },
  row: { flexDirection: 'row', alignItems: 'center', flexWrap: 'wrap', gap: 8 },
  button: {
    backgroundColor: colors.accent,
    borderRadius: 6,
    paddingHorizontal: 14,
    paddingVertical: 7,
  },
  buttonDisabled: { opacity: 0.4 },
  buttonText: { color: colors.text, fontSize: 14, fontWeight: '600' },
});
