import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { createAtlasReader, READ_INTERVAL_MS } from '../app/atlasReader.js';

// A virtual clock: intervals run when the test advances it.
function fakeTimers() {
  let now = 0;
  let next = 1;
  const intervals = new Map();
  return {
    setInterval(fn, ms) {
      const id = next++;
      intervals.set(id, { fn, ms, due: now + ms });
      return id;
    },
    clearInterval(id) {
      intervals.delete(id);
    },
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        let first = null;
        for (const [id, t] of intervals) if (t.due <= end && (!first || t.due < first[1].due)) first = [id, t];
        if (!first) break;
        now = first[1].due;
        first[1].due += first[1].ms;
        first[1].fn();
        await settle();
      }
      now = end;
    },
    get count() {
      return intervals.size;
    },
  };
}
const settle = () => new Promise((r) => setImmediate(r));

function harness(answer = () => JSON.stringify({ traffic: [] })) {
  const timers = fakeTimers();
  const calls = [];
  const readings = [];
  const reader = createAtlasReader({
    timers,
    invoke: (action, args) => {
      calls.push({ action, args, at: calls.length });
      return Promise.resolve(action === 'readAtlasTraffic' ? answer(args) : 'null');
    },
    onReading: (reading, source) => readings.push({ reading, source }),
  });
  return { timers, calls, readings, reader };
}

describe('the atlas reading schedule', () => {
  it('reads well inside the tunnel’s 4.5 s lease, with the trace', async () => {
    assert.ok(READ_INTERVAL_MS <= 2500);
    const { timers, calls, reader } = harness();
    reader.show('vpn');
    await settle();
    await timers.advance(10000);
    const reads = calls.filter((c) => c.action === 'readAtlasTraffic');
    assert.equal(reads.length, 1 + 10000 / READ_INTERVAL_MS);
    for (const read of reads) assert.deepEqual(read.args, { source: 'vpn', trace: true });
  });

  it('stops recording when it leaves the screen and reads nothing until it is back', async () => {
    const { timers, calls, reader } = harness();
    reader.show('vpn');
    await settle();
    reader.show(null);
    await settle();
    assert.equal(calls.at(-1).action, 'stopAtlasTraffic');
    const before = calls.length;
    await timers.advance(20000);
    assert.equal(calls.length, before);
    assert.equal(timers.count, 0);
    reader.show(null);
    await settle();
    assert.equal(calls.length, before, 'a second stop sends nothing');
    reader.show('direct');
    await settle();
    assert.deepEqual(calls.at(-1).args, { source: 'direct', trace: true });
  });

  it('drops a reading that comes after a stop or a change of source', async () => {
    let release;
    const held = new Promise((r) => (release = r));
    const timers = fakeTimers();
    const readings = [];
    let first = true;
    const reader = createAtlasReader({
      timers,
      invoke: (action, args) => {
        if (action !== 'readAtlasTraffic') return Promise.resolve('null');
        if (first) {
          first = false;
          return held;
        }
        return Promise.resolve(JSON.stringify({ traffic: [], from: args.source }));
      },
      onReading: (reading, source) => readings.push(source),
    });
    reader.show('direct');
    await settle();
    reader.show('vpn');
    await settle();
    release(JSON.stringify({ traffic: [] }));
    await settle();
    assert.deepEqual(readings, ['vpn']);
  });

  it('keeps the last reading when the host answers "null" or fails', async () => {
    let answer = 'null';
    const timers = fakeTimers();
    const readings = [];
    const reader = createAtlasReader({
      timers,
      invoke: () => (answer === 'fail' ? Promise.reject(new Error('desktop_error')) : Promise.resolve(answer)),
      onReading: (r) => readings.push(r),
    });
    reader.show('vpn');
    await settle();
    answer = 'fail';
    await timers.advance(READ_INTERVAL_MS);
    answer = '{"traffic":[]}';
    await timers.advance(READ_INTERVAL_MS);
    assert.equal(readings.length, 1);
  });
});
