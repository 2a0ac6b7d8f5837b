import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { createConnectionCheck, HEALTH_CODES, healthVerdict, probeTarget } from '../app/connectionCheck.js';

const settle = () => new Promise((r) => setImmediate(r));
const de = { countryCode: 'DE', country: 'Germany', latitude: 51, longitude: 9 };
const reading = (...destinations) => ({ traffic: destinations, unlocatedPackets: 0, activity: {} });
const busy = { address: '203.0.113.10', bytes: 9000, packets: 20, location: de };
const quiet = { address: '198.51.100.7', bytes: 100, packets: 1, location: de };

function harness(latency) {
  const verdicts = [];
  const probed = [];
  let clock = 0;
  const check = createConnectionCheck({
    probe: (address) => {
      probed.push(address);
      return latency instanceof Error ? Promise.reject(latency) : Promise.resolve(latency);
    },
    onVerdict: (v) => verdicts.push(v),
    now: () => clock,
  });
  return { check, verdicts, probed, tick: (ms) => (clock += ms) };
}

describe('the connection check', () => {
  it('maps verdicts to the diagnostics codes', () => {
    assert.deepEqual(HEALTH_CODES, { online: 0, unreachable: 1, mismatch: 2 });
    assert.equal(healthVerdict({ latency: null, seenInTunnel: true }), 'unreachable');
    assert.equal(healthVerdict({ latency: 12.5, seenInTunnel: true }), 'online');
    assert.equal(healthVerdict({ latency: 12.5, seenInTunnel: false }), 'mismatch');
  });

  it('probes the busiest located IPv4 destination only', () => {
    assert.equal(probeTarget(reading(quiet, busy)), busy.address);
    assert.equal(probeTarget(reading({ ...busy, location: undefined }, quiet)), quiet.address);
    assert.equal(probeTarget(reading({ address: '2001:db8::1', bytes: 1e6, packets: 9, location: de })), null);
    assert.equal(probeTarget(null), null);
  });

  it('is online when the echo answers and the tunnel counted it', async () => {
    const { check, verdicts, probed } = harness(23.4);
    check.observe(reading());
    await settle();
    assert.deepEqual(probed, [], 'nothing to probe yet');
    check.observe(reading(busy));
    await settle();
    assert.deepEqual(probed, [busy.address]);
    check.observe(reading(quiet));
    check.observe(reading(busy));
    assert.deepEqual(verdicts, ['online']);
  });

  it('is unreachable when nothing answers, also when the probe fails', async () => {
    for (const latency of [null, new Error('desktop_error')]) {
      const { check, verdicts } = harness(latency);
      check.observe(reading(busy));
      await settle();
      assert.deepEqual(verdicts, ['unreachable']);
    }
  });

  it('is a mismatch when the echo answers but the tunnel never sees it', async () => {
    const { check, verdicts } = harness(5);
    check.observe(reading(busy));
    await settle();
    check.observe(reading(quiet));
    check.observe(reading());
    assert.deepEqual(verdicts, []);
    check.observe(reading(quiet));
    assert.deepEqual(verdicts, ['mismatch']);
  });

  it('checks again sooner after a failure, and starts over after reset', async () => {
    const { check, verdicts, probed, tick } = harness(null);
    check.observe(reading(busy));
    await settle();
    check.observe(reading(busy));
    await settle();
    assert.equal(probed.length, 1, 'no new probe right after a verdict');
    tick(30 * 1000);
    check.observe(reading(busy));
    await settle();
    assert.equal(probed.length, 2);
    check.reset();
    check.observe(reading(busy));
    await settle();
    assert.equal(probed.length, 3);
    assert.deepEqual(verdicts, ['unreachable', 'unreachable', 'unreachable']);
  });

  it('drops a probe answer that comes after a reset', async () => {
    let release;
    const verdicts = [];
    const check = createConnectionCheck({
      probe: () => new Promise((r) => (release = r)),
      onVerdict: (v) => verdicts.push(v),
    });
    check.observe(reading(busy));
    await settle();
    check.reset();
    release(null);
    await settle();
    assert.deepEqual(verdicts, []);
  });
});
