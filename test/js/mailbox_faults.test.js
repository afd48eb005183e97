'use strict';

// The mailboxes of the hand-over library (through which a worker's
// hand-over goes to the main thread) when the Node-API calls beneath them
// fail, injected into its fault build: each failure is reported, and no
// mailbox, letter or open main thread's mailbox is lost or left behind.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths.js');
const { shape, thrown, converting } = require('./support/errors.js');

const library = require(paths.handoverFault);
const { faultInjection } = library;

afterEach(() => faultInjection('arm', ''));

const GONE = -1;
const INT32 = 'Failed to convert napi value Number into native type `int32_t`';

function outcome(call, plan) {
  faultInjection('arm', plan);
  try {
    return { returned: call() };
  } catch (error) {
    return shape(error);
  } finally {
    faultInjection('arm', '');
  }
}

test("each failing Node-API call of a thread's mailbox is reported, and no mailbox or letter is lost", () => {
  const { openMailbox, closeMailbox, postToMailbox, takeFromMailbox, exchangeMailboxState } = library;
  const id = openMailbox();
  const stateOf = (mailbox) => exchangeMailboxState(mailbox, 0, 0);
  const rows = [
    // An open that fails closes what it opened: the next id is free.
    {
      trace: 'a new mailbox cannot be tied to its environment',
      plan: 'napi_add_env_cleanup_hook@1=status:9',
      call: () => openMailbox(),
      expect: thrown('GenericFailure', 'Failed to tie the mailbox to its environment'),
      after: () => assert.equal(stateOf(id + 1), GONE),
    },
    {
      trace: "a new mailbox's id cannot be made",
      plan: 'napi_create_int32@1=status:9',
      call: () => openMailbox(),
      expect: thrown('GenericFailure', 'Failed to create napi number value'),
      after: () => assert.equal(stateOf(id + 2), GONE),
    },
    { trace: 'the arguments cannot be fetched', plan: 'napi_get_cb_info@1=status:9', call: () => postToMailbox(id, 'x'), expect: thrown('GenericFailure', 'Failed to initialize napi function call.') },
    { trace: 'an id cannot be read', plan: 'napi_get_value_double@1=status:6', call: () => takeFromMailbox(id), expect: thrown('NumberExpected', INT32) },
    {
      trace: 'a letter cannot be read',
      plan: 'napi_get_value_string_utf8@1=status:3',
      call: () => postToMailbox(id, 'unread'),
      expect: thrown('StringExpected', converting('String')),
      after: () => assert.equal(takeFromMailbox(id), undefined),
    },
    {
      // The letter is in all the same: the answer alone is missing.
      trace: "a post's answer cannot be made",
      plan: 'napi_get_boolean@1=status:9',
      call: () => postToMailbox(id, 'posted'),
      expect: thrown('GenericFailure', 'Failed to create napi boolean value'),
      after: () => assert.equal(takeFromMailbox(id), 'posted'),
    },
    {
      trace: 'a letter taken cannot be made into a string: it is put back',
      before: () => assert.equal(postToMailbox(id, 'kept'), true),
      plan: 'napi_create_string_utf8@1=status:9',
      call: () => takeFromMailbox(id),
      expect: thrown('GenericFailure', 'Failed to create napi string value'),
      after: () => assert.equal(takeFromMailbox(id), 'kept'),
    },
    {
      trace: "an exchange's answer cannot be made",
      plan: 'napi_create_int32@1=status:9',
      call: () => exchangeMailboxState(id, 0, 1),
      expect: thrown('GenericFailure', 'Failed to create napi number value'),
      after: () => assert.equal(exchangeMailboxState(id, 1, 0), 1, 'the exchange itself was made'),
    },
    {
      // Closed all the same, and its hook is never run for it.
      trace: 'a closed mailbox cannot be untied from its environment',
      plan: 'napi_remove_env_cleanup_hook@1=status:9',
      call: () => closeMailbox(id),
      expect: thrown('GenericFailure', 'Failed to untie the mailbox from its environment'),
      after: () => assert.equal(stateOf(id), GONE),
    },
  ];
  for (const { trace, before, plan, call, expect, after } of rows) {
    before?.();
    assert.deepEqual(outcome(call, plan), expect, trace);
    after?.();
  }
});

// Letters delivered to the main thread's mailbox, as deliver() got them.
const delivered = [];
let onDelivery = null;
function deliver(text) {
  delivered.push(text);
  onDelivery?.();
  if (text === 'throws') throw new Error('thrown by deliver');
}
// Resolves once `count` letters in all have come, or after 500 ms.
function deliveries(count) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 500);
    onDelivery = () => {
      if (delivered.length >= count) {
        clearTimeout(timer);
        resolve();
      }
    };
    onDelivery();
  });
}

test("each failing Node-API call of the main thread's mailbox is reported, and one that failed to open can be opened later", async () => {
  const { mainThreadServes, postToMainThread } = library;
  assert.equal(mainThreadServes(), false);
  assert.equal(postToMainThread('nobody'), false, 'no mailbox: not posted');
  const opening = [
    { trace: 'not a function', plan: '', call: () => mainThreadServes(true), expect: thrown('FunctionExpected', 'Failed to convert napi value Boolean into a function') },
    { trace: "the argument's kind cannot be read", plan: 'napi_typeof@1=status:9', call: () => mainThreadServes(deliver), expect: thrown('GenericFailure', '') },
    { trace: "the mailbox's name cannot be made", plan: 'napi_create_string_utf8@1=status:9', call: () => mainThreadServes(deliver), expect: thrown('GenericFailure', 'Failed to create napi string value') },
    { trace: 'the thread-safe function cannot be made', plan: 'napi_create_threadsafe_function@1=status:9', call: () => mainThreadServes(deliver), expect: thrown('GenericFailure', "Failed to open the main thread's mailbox") },
    // Released again, so that it holds the loop open for nobody.
    { trace: 'it cannot be unreferenced', plan: 'napi_unref_threadsafe_function@1=status:9', call: () => mainThreadServes(deliver), expect: thrown('GenericFailure', "Failed to let go of the main thread's mailbox") },
  ];
  for (const { trace, plan, call, expect } of opening) {
    assert.deepEqual(outcome(call, plan), expect, trace);
    assert.equal(mainThreadServes(), false, `${trace}: not serving`);
  }
  assert.equal(mainThreadServes(deliver), true, 'opened');
  assert.equal(mainThreadServes(() => {}), false, 'open already');
  assert.equal(mainThreadServes(), true);
  // The released function of the failed open is finalized on a later turn
  // of the loop: it must not close the one opened since.
  await new Promise((resolve) => setTimeout(resolve, 20));

  const posting = [
    { trace: 'a letter cannot be read', plan: 'napi_get_value_string_utf8@1=status:3', text: 'unread', expect: thrown('StringExpected', converting('String')) },
    { trace: 'the host refuses the letter', plan: 'napi_call_threadsafe_function@1=status:9', text: 'refused', expect: thrown('GenericFailure', "Failed to post to the main thread's mailbox") },
    { trace: 'the mailbox is closing', plan: 'napi_call_threadsafe_function@1=status:16', text: 'closing', expect: { returned: false } },
    { trace: 'posted', plan: '', text: 'first', expect: { returned: true } },
  ];
  for (const { trace, plan, text, expect } of posting) {
    assert.deepEqual(outcome(() => postToMainThread(text), plan), expect, trace);
  }
  await deliveries(1);
  assert.deepEqual(delivered, ['first'], 'only the letter that was posted came');

  // Delivery on the main thread: a letter that cannot be handed to
  // deliver() is dropped, and one whose delivery throws does not end the
  // thread; the letters after them come.
  const dropping = [
    { trace: 'the text cannot be made', plan: 'napi_create_string_utf8@1=status:9', text: 'dropped' },
    { trace: 'the receiver cannot be made', plan: 'napi_get_undefined@1=status:9', text: 'dropped' },
    { trace: 'deliver() cannot be called', plan: 'napi_call_function@1=status:9', text: 'dropped' },
    { trace: 'deliver() throws', plan: '', text: 'throws' },
  ];
  for (const { trace, plan, text } of dropping) {
    delivered.length = 0;
    faultInjection('arm', plan);
    assert.equal(postToMainThread(text), true, trace);
    assert.equal(postToMainThread('after'), true, trace);
    await deliveries(text === 'throws' ? 2 : 1);
    faultInjection('arm', '');
    assert.deepEqual(delivered, text === 'throws' ? ['throws', 'after'] : ['after'], trace);
  }
});
