import { useEffect, useState } from 'react';
import { Text, View } from 'react-native';
import Button from './Button';
import { Vpn } from './native';
import { styles } from './theme';

// The VPN permission: "required", "granted", "denied" or "unavailable".
export default function PermissionPanel({ permission, onPermission }) {
  const [error, setError] = useState(null);
  const [asking, setAsking] = useState(false);

  useEffect(() => {
    Vpn?.getPermissions().then(onPermission, (e) => setError(e.message));
  }, [onPermission]);

  const request = () => {
    setAsking(true);
    setError(null);
    Vpn.requestPermissions()
      .then(onPermission, (e) => setError(e.message))
      .finally(() => setAsking(false));
  };

  return (
    <View style={styles.section}>
      <Text style={styles.heading}>VPN permission</Text>
      <View style={styles.row}>
        <Text style={styles.text} testID="permission">{permission ?? '…'}</Text>
        {permission === 'required' && (
          <Button testID="request-permission" title="Allow VPN" onPress={request} disabled={asking} />
        )}
      </View>
      {error && <Text style={styles.error}>{error}</Text>}
    </View>
  );
}
