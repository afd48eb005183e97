'use strict';

// handoff() from a worker thread, carried out by the main thread. A worker's
// process.stdout and process.stderr hand their bytes to the main thread,
// whose streams write them to the descriptors later; an exec from the
// worker ends the process with those bytes, and the main thread's own, still
// queued. And the kernel keeps some settings per thread (the scheduling
// policy and priority, the nice value, the parent-death signal), which the
// program inherits from the thread that execs: a worker's are not the main
// thread's. So when the module is loaded on the main thread, a worker asks it
// to do the whole hand-over, once its own output has reached it.
//
//   serve(perform)          on the main thread. perform(request, mayProceed)
//                           hands over there and rejects with the error if
//                           that fails; when its waits are over, before it
//                           changes anything, it calls mayProceed() and
//                           returns at once if that says no
//   viaMainThread(request)  in a worker: settles as the main thread's
//                           perform() did, or resolves false when the main
//                           thread cannot take part (the worker then hands
//                           over itself, its output already waited for as far
//                           as the main thread's loop allowed)
//
// The threads talk through mailboxes of the hand-over library, which is
// loaded once per process: the main thread's, whose letters wake it the way
// a native completion does, and one per request that the worker looks at.
// Neither is a MessagePort or a BroadcastChannel: from Node 22 on, the first
// message event a thread receives loads the bundled undici for its
// MessageEvent, 25 to 45 ms on each side, which a worker that hands over at
// once would pay on its way. The main thread opens its mailbox when it
// starts its first worker (the 'worker' event), long before that worker can
// ask; it loads nothing for it, and an idle main thread is never woken by it
// and never kept alive. The two sides are main.js and worker.js,
// each loaded only on its own side, with the error records they exchange.
//
// One request, as the worker sees it:
//   1. It opens its mailbox (state PENDING) and posts the request to the
//      main thread, and writes an empty chunk to each of its streams: that
//      write's callback comes once the main thread has taken every byte
//      written before it.
//   2. The main thread takes the request (PENDING -> TAKEN).
//   3. Once its output is acknowledged, the worker says go. The main thread
//      moves the state to FLUSHING and calls perform(), which waits until the
//      main thread's streams (the worker's bytes among them) have reached
//      their descriptors, then asks mayProceed() (FLUSHING -> COMMITTED) and
//      execs in the same synchronous run; if the exec fails, the outcome
//      comes back to the worker's mailbox.
// Both threads move the state by compare-and-exchange: the worker may give
// the request up (-> ABANDONED) until it is COMMITTED, a request given up is
// never performed, and one that is COMMITTED is never given up. A worker
// that ends closes its mailbox (the library does it for a terminated one),
// which the main thread then reads as given up.
//
// When the main thread cannot take part: it answers from its event loop, so
// a loop that does not turn cannot answer. The worker allows it ANSWER_MS to
// take the request, and then ANSWER_MS between two answers (it asks every
// BEAT_MS). An idle loop answers within a millisecond; ANSWER_MS is far
// above that and a garbage collection of a launcher's heap, and short
// enough to stay a delay rather than a hang. Past it the worker gives the
// request up and hands over itself, losing what the main thread still held.
// While the main thread answers, the worker waits as a hand-over on the
// main thread does: for a slow reader as long as it takes.

// Node, Bun and Deno all replace process.chdir in a worker by a function
// that throws and is marked `disabled`. Asking worker_threads instead would
// load Node's worker code on every start (0.8 to 3.4 ms, Node 26 to 18).
const onMainThread = process.chdir?.disabled !== true;

// Each side is loaded where it runs: the main thread's when it starts its
// first worker, so that a process without workers loads neither.
let perform = null;

function open() {
  process.off('worker', open);
  try {
    require('./main.js').open(() => perform);
  } catch {
    // Not served: workers find no answer and hand over themselves.
  }
}

// now: a worker is being started, so the mailbox opens at once.
function serve(performRequest, now = false) {
  if (!onMainThread) return;
  if (perform === null && !now) process.on('worker', open);
  perform = performRequest;
  if (now) open();
}

// In a worker the relay is loaded by the native strategy alone, with the
// entry, and the worker's side with it: the call then opens no file.
const workerSide = onMainThread ? null : require('./worker.js');

function viaMainThread(request) {
  return workerSide.viaMainThread(request);
}

module.exports = { onMainThread, serve, viaMainThread };
