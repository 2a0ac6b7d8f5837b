import { StyleSheet } from 'react-native';

export const colors = {
  background: '#071415',
  panel: '#0e2224',
  border: '#1d3a3d',
  text: '#ffffff',
  muted: '#a9c2c4',
  accent: '#3ba3a8',
  good: '#3ddbb8',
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
  title: { color: colors.text, fontSize: 20, fontWeight: '700' },
  text: { color: colors.text, fontSize: 15 },
  small: { color: colors.muted, fontSize: 12 },
  good: { color: colors.good, fontSize: 13 },
  error: { color: colors.error, fontSize: 13 },
  row: { flexDirection: 'row', alignItems: 'center', flexWrap: 'wrap', gap: 8 },
  button: {
    backgroundColor: colors.accent,
    borderRadius: 6,
    paddingHorizontal: 14,
    paddingVertical: 7,
  },
  buttonPlain: { backgroundColor: colors.panel, borderWidth: 1, borderColor: colors.border },
  buttonDisabled: { opacity: 0.4 },
  buttonText: { color: colors.text, fontSize: 14, fontWeight: '600' },
  tabBar: { flexDirection: 'row', borderBottomWidth: 1, borderBottomColor: colors.border },
  tab: { flex: 1, paddingVertical: 10, alignItems: 'center' },
  tabSelected: { borderBottomWidth: 2, borderBottomColor: colors.accent },
  tabText: { color: colors.muted, fontSize: 14 },
  tabTextSelected: { color: colors.text, fontWeight: '600' },
  listRow: { paddingVertical: 6, paddingHorizontal: 8, borderRadius: 4 },
  listRowSelected: { backgroundColor: colors.panel },
});
