// The one place where the modules' codes become words a person reads. The
// codes themselves stay in the diagnostics; nothing on screen shows them.

export function stateWords(state, serverId) {
  switch (state) {
    case 'connected':
      return serverId ? `Connected to ${serverId}` : 'Connected';
    case 'connecting':
      return 'Connecting…';
    case 'reconnecting':
      return 'Reconnecting…';
    case 'disconnecting':
      return 'Disconnecting…';
    case 'failed':
      return 'Connection failed';
    default:
      return 'Not connected';
  }
}

// One sentence per failure of a connect or disconnect, saying what to do.
const FAILURES = {
  engine_unavailable:
    'The VPN service is not available on this computer. Install the HalvoVPN tunnel service, then try again.',
  permission_required: 'HalvoVPN may not set up the VPN yet. Choose “Allow VPN” and confirm, then connect again.',
  permission_denied: 'Setting up the VPN was refused. Choose “Allow VPN” and confirm to connect.',
  configuration_failed:
    'HalvoVPN could not read or save the VPN configuration. Try again; if this keeps happening, reinstall the tunnel service.',
  operation_in_progress: 'HalvoVPN is still busy with the previous request. Wait a moment, then try again.',
  invalid_profile: 'This profile cannot be used: it is empty or larger than 1 MB. Add another OpenVPN profile under Servers.',
  connect_failed:
    'The VPN server could not be reached or refused the connection. Check your network and the profile, then try again.',
  disconnect_failed: 'The VPN did not stop in time. Try disconnecting again.',
  cancelled: 'The connection was stopped before it was finished. Connect again when you are ready.',
  native_error: 'HalvoVPN ran into an unexpected problem. Try again.',
};

const UNKNOWN_FAILURE = 'Something went wrong. Try again.';

export function failureSentence(code) {
  if (code === null || code === undefined) return null;
  return Object.prototype.hasOwnProperty.call(FAILURES, code) ? FAILURES[code] : UNKNOWN_FAILURE;
}

export const FAILURE_CODES = Object.freeze(Object.keys(FAILURES));

// The VPN permission: a short state and what to do about it.
export function permissionWords(permission) {
  switch (permission) {
    case 'granted':
      return { title: 'Allowed', advice: null };
    case 'required':
      return {
        title: 'Not allowed yet',
        advice: 'HalvoVPN needs your permission to add its VPN configuration. Choose “Allow VPN”.',
      };
    case 'denied':
      return {
        title: 'Refused',
        advice: 'The VPN configuration was refused. Choose “Allow VPN” to be asked again.',
      };
    case 'unavailable':
      return {
        title: 'Not available',
        advice: 'The HalvoVPN tunnel service is not installed or not running on this computer. Install it, then start HalvoVPN again.',
      };
    default:
      return { title: 'Checking…', advice: null };
  }
}

// A permission request that failed, by the code of its rejection. The host
// words the cause itself when the tunnel service named one (a system install
// it needs, a service that does not answer); that sentence is shown as given.
export function permissionRejectionSentence(code, message) {
  if (code === 'operation_in_progress') return 'A VPN permission request is already waiting for an answer. Answer it first.';
  if (typeof message === 'string' && message.trim() !== '' && message.length <= 400 && noCodeIn(message)) {
    return message.trim();
  }
  return 'HalvoVPN could not read or save the VPN configuration. Try again.';
}

// Whether a text reads as words rather than a bare code ("configuration_failed").
function noCodeIn(text) {
  return !/^[a-z]+(_[a-z]+)+$/.test(text.trim());
}

// The connection check's verdict while connected.
export function healthWords(health) {
  switch (health) {
    case 'online':
      return 'Protected: your traffic leaves through the VPN.';
    case 'unreachable':
      return 'Connection check failed: nothing answered through the VPN.';
    case 'mismatch':
      return 'Your VPN address could not be verified: traffic did not leave through the VPN.';
    default:
      return 'Checking the connection…';
  }
}

// A desktop call that failed (the module rejects with one generic error).
export const DESKTOP_FAILURE = 'HalvoVPN could not do that. Try again.';

export function autostartWords(status) {
  if (!status) return 'Checking…';
  if (status.requiresApproval)
    return 'Waiting for your approval: allow HalvoVPN in your desktop’s startup settings, or switch this off.';
  return status.enabled ? 'HalvoVPN starts when you log in.' : 'HalvoVPN does not start when you log in.';
}

// Why a profile file was not taken.
export function profileRefusalSentence(reason) {
  switch (reason) {
    case 'tooLarge':
      return 'This file is larger than 1 MB, which is too large for an OpenVPN profile.';
    case 'empty':
      return 'This file is empty. Choose an OpenVPN profile (.ovpn or .conf).';
    case 'name':
      return 'The file’s name is too long to name a server (at most 128 characters). Rename it and add it again.';
    case 'noRoom':
      return 'There is no room left to keep this profile. Remove a server you no longer use, then add it again.';
    case 'tooMany':
      return 'You have as many servers as HalvoVPN keeps (200). Remove one first.';
    default:
      return 'The file could not be read. Choose an OpenVPN profile (.ovpn or .conf).';
  }
}

export function bytesWords(bytes) {
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let value = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  if (unit === 0) return value === 1 ? '1 byte' : `${Math.round(value)} bytes`;
  return `${value >= 10 ? Math.round(value) : value.toFixed(1)} ${units[unit]}`;
}

export function latencyWords(milliseconds) {
  if (typeof milliseconds !== 'number' || !Number.isFinite(milliseconds)) return 'No answer';
  return milliseconds < 10 ? `${milliseconds.toFixed(1)} ms` : `${Math.round(milliseconds)} ms`;
}

function placeWords(location) {
  if (!location || typeof location !== 'object') return null;
  return typeof location.country === 'string' && location.country ? location.country : location.countryCode || null;
}

export function destinationWords(destination) {
  const place = placeWords(destination?.location) ?? 'Unknown country';
  return `${place} · ${bytesWords(destination?.bytes)}`;
}

// One router of a traced route: "3. 203.0.113.1, Germany, 12 ms", or
// "3. no answer" where it stayed silent.
export function hopWords(hop) {
  const number = Number.isInteger(hop?.hop) ? hop.hop : '?';
  if (typeof hop?.address !== 'string') return `${number}. no answer`;
  const parts = [hop.address];
  const place = placeWords(hop.location);
  if (place) parts.push(place);
  if (Number.isInteger(hop.milliseconds)) parts.push(`${hop.milliseconds} ms`);
  return `${number}. ${parts.join(', ')}`;
}

export function routeWords(result) {
  if (!result || typeof result !== 'object' || !Array.isArray(result.hops)) return 'The route could not be traced.';
  const count = result.hops.length;
  const hops = count === 1 ? '1 hop' : `${count} hops`;
  return result.reached ? `Reached in ${hops}.` : `Not reached after ${hops}.`;
}
