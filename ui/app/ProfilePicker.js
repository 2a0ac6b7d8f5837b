import { Text, View } from 'react-native';
import { colors, styles } from './theme';

// An OpenVPN profile from a file the user picks; the file's name serves as
// the server identifier.
export default function ProfilePicker({ profile, onProfile }) {
  const pick = (event) => {
    const file = event.target.files && event.target.files[0];
    if (!file) return;
    const reader = new FileReader();
    reader.onload = () => onProfile({ serverId: file.name, text: String(reader.result) });
    reader.onerror = () => onProfile(null);
    reader.readAsText(file);
  };

  return (
    <View style={styles.section}>
      <Text style={styles.heading}>OpenVPN profile</Text>
      <input
        type="file"
        accept=".ovpn,.conf,text/plain"
        data-testid="profile"
        onChange={pick}
        style={{ color: colors.text, fontSize: 13 }}
      />
      <Text style={styles.small}>{profile ? `Server: ${profile.serverId}` : 'No profile chosen'}</Text>
    </View>
  );
}
