import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  FAILURE_CODES,
  failureSentence,
  healthWords,
  hopWords,
  permissionRejectionSentence,
  permissionWords,
  stateWords,
} from '../app/words.js';

// Every code the VPN module can answer with.
const VPN_FAILURES = [
  'engine_unavailable',
  'permission_required',
  'permission_denied',
  'configuration_failed',
  'operation_in_progress',
  'invalid_profile',
  'connect_failed',
  'disconnect_failed',
  'cancelled',
  'native_error',
];

const noCode = (sentence) => !/\b[a-z]+_[a-z_]+\b/.test(sentence);

describe('codes become words', () => {
  it('gives every failure code its own sentence without the code in it', () => {
    assert.deepEqual([...FAILURE_CODES].sort(), [...VPN_FAILURES].sort());
    const sentences = VPN_FAILURES.map(failureSentence);
    assert.equal(new Set(sentences).size, VPN_FAILURES.length);
    for (const sentence of sentences) {
      assert.ok(noCode(sentence), sentence);
      assert.match(sentence, /\.$/);
    }
  });

  it('has a plain sentence for an unknown failure and none for no failure', () => {
    assert.equal(failureSentence(null), null);
    assert.equal(failureSentence(undefined), null);
    assert.ok(noCode(failureSentence('something_new')));
    assert.equal(failureSentence('toString'), failureSentence('something_new'));
  });

  for (const [state, server, words] of [
    ['connected', 'test-server', 'Connected to test-server'],
    ['connecting', 'test-server', 'Connecting…'],
    ['disconnected', null, 'Not connected'],
    ['failed', 'x', 'Connection failed'],
    [undefined, null, 'Not connected'],
  ]) {
    it(`says "${words}" for ${state}`, () => assert.equal(stateWords(state, server), words));
  }

  it('tells what to do about each permission that is not granted', () => {
    for (const permission of ['required', 'denied', 'unavailable']) {
      const { title, advice } = permissionWords(permission);
      assert.ok(title && advice && noCode(advice), permission);
      assert.notEqual(title.toLowerCase(), permission);
    }
    assert.equal(permissionWords('granted').advice, null);
    assert.notEqual(permissionRejectionSentence('operation_in_progress'), permissionRejectionSentence('configuration_failed'));
    // The cause the host words itself is shown as given; a bare code never is.
    const cause = 'HalvoVPN is installed in your own folders, and the tunnel service needs a system install.';
    assert.equal(permissionRejectionSentence('configuration_failed', cause), cause);
    assert.equal(permissionRejectionSentence('configuration_failed', 'configuration_failed'),
      permissionRejectionSentence('configuration_failed'));
    assert.equal(permissionRejectionSentence('configuration_failed', ''), permissionRejectionSentence('configuration_failed'));
  });

  it('words the connection check and silent hops', () => {
    assert.match(healthWords('online'), /^Protected/);
    assert.notEqual(healthWords('mismatch'), healthWords('unreachable'));
    assert.equal(hopWords({ hop: 3 }), '3. no answer');
    assert.equal(
      hopWords({ hop: 2, address: '203.0.113.1', milliseconds: 12, location: { countryCode: 'DE', country: 'Germany' } }),
      '2. 203.0.113.1, Germany, 12 ms',
    );
  });
});
