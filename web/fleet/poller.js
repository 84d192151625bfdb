// The requests to the services, made off the page's main thread.
//
// A browser's fetch() costs the calling thread work of its own (the
// request's set-up, before any byte moves), which for a fleet of hundreds
// of services polled every few seconds would be most of the main thread's
// work. So a dedicated worker makes the requests and hands the
// answers' texts over in batches; the page parses them (a string crosses
// for a copy of its bytes, while parsed objects cost more to pass than to
// parse). Where no worker can be made (a browser that refuses one to a page
// opened from a file), the same code runs on the page itself.
//
// The page decides what is asked and when (never two at once to one
// service); this file carries the requests out, `cap` at a time: the page
// hands over each as it falls due, and the worker starts the next as one
// ends, so that a round of hundreds of requests is a couple of messages
// each way rather than two for every few answers.
//   new Poller({ worker, cap })
//   poller.ask(url, kind, timeoutMs, parkMs, onStart) -> { answer, abort() }
// `kind` is 'storage' or 'health'. A request out for parkMs (0: never)
// gives up its place in the cap but goes on: a few hung mounts must not
// stall the fleet. onStart(time) says when it was made (it may wait for
// the cap), within a batch's delay. `answer` resolves to
//   storage: { body } (the report, a list) or { error, unreachable, aborted }
//   health:  { healthy }
// and is never rejected. An abort() settles it as unreachable.
(function (root) {
  'use strict';

  // The worker's whole program (also run on the page when there is no
  // worker): it takes { id, url, kind, timeoutMs, parkMs } and { abort: id },
  // makes at most `cap` requests at once (in the order asked), and says
  // { id, started } as it makes one and { id, outcome } once it ends through
  // `post`, with whether any request is still out or waiting.
  function carry(post, cap) {
    // id -> { controller, holds } for the requests made; `holds` while it
    // counts against the cap.
    const out = new Map();
    const waiting = [];
    let holding = 0;

    async function storage(url, signal) {
      try {
        const response = await fetch(url, { cache: 'no-store', signal });
        if (!response.ok) return { error: `/storage answered HTTP ${response.status}`, unreachable: false };
        return { text: await response.text() };
      } catch (error) {
        // A network failure (TypeError) or an abort: no answer came.
        return { error: String((error && error.message) || error), unreachable: true, aborted: signal.aborted };
      }
    }

    async function health(url, signal) {
      try {
        const response = await fetch(url, { cache: 'no-store', signal });
        return { healthy: response.ok && (await response.text()).trim() === 'OK' };
      } catch {
        return { healthy: false };
      }
    }

    const busy = () => out.size > 0 || waiting.length > 0;

    function release(request) {
      if (!request.holds) return;
      request.holds = false;
      holding -= 1;
      while (holding < cap && waiting.length > 0) make(waiting.shift());
    }

    function make({ id, url, kind, timeoutMs, parkMs }) {
      const controller = new AbortController();
      const request = { controller, holds: true };
      out.set(id, request);
      holding += 1;
      post({ id, started: Date.now() }, true);
      const timer = timeoutMs > 0 ? setTimeout(() => controller.abort(), timeoutMs) : null;
      const park = parkMs > 0 ? setTimeout(() => release(request), parkMs) : null;
      (kind === 'health' ? health : storage)(url, controller.signal).then((outcome) => {
        clearTimeout(timer);
        clearTimeout(park);
        out.delete(id);
        release(request);
        post({ id, outcome }, busy());
      });
    }

    return (message) => {
      if (message.abort !== undefined) {
        const request = out.get(message.abort);
        if (request) {
          request.controller.abort();
          return;
        }
        // Not made yet: it never will be.
        const at = waiting.findIndex((asked) => asked.id === message.abort);
        if (at < 0) return;
        const [asked] = waiting.splice(at, 1);
        const outcome =
          asked.kind === 'health' ? { healthy: false } : { error: 'aborted', unreachable: true, aborted: true };
        post({ id: asked.id, outcome }, busy());
        return;
      }
      if (holding < cap) make(message);
      else waiting.push(message);
    };
  }

  function reportOf(text) {
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      return { error: '/storage did not answer JSON', unreachable: false };
    }
    return Array.isArray(body) ? { body } : { error: '/storage did not answer a list', unreachable: false };
  }

  // Messages go both ways in batches: the page's asks of one task in one
  // message, the worker's answers within BATCH_MS of each other (or once
  // none is out or waiting) in one: each message costs the page's main
  // thread a task of its own. The worker starts the next request
  // whatever the batch, so answers can wait for each other that long.
  const BATCH_MS = 50;

  function workerSource(cap) {
    return `'use strict';
let answers = [];
let timer = null;
const flush = () => {
  clearTimeout(timer);
  timer = null;
  self.postMessage(answers);
  answers = [];
};
const take = (${carry})((answer, more) => {
  answers.push(answer);
  if (!more) flush();
  else if (timer === null) timer = setTimeout(flush, ${BATCH_MS});
}, ${cap});
self.onmessage = (event) => event.data.forEach(take);
`;
  }

  class Poller {
    // cap: requests at once at most (Infinity: any number).
    constructor({ worker = true, cap = Infinity } = {}) {
      this.cap = cap;
      this.next = 1;
      // id -> [message, resolve, onStart], until the outcome comes.
      this.waiting = new Map();
      this.worker = null;
      this.send = null;
      if (worker && typeof Worker === 'function') {
        try {
          const url = URL.createObjectURL(new Blob([workerSource(cap)], { type: 'text/javascript' }));
          this.worker = new Worker(url);
          this.worker.onmessage = (event) => event.data.forEach((answer) => this.settle(answer));
          // A worker the browser would not start (it may say so only
          // after the first requests were given to it): they are made here.
          this.worker.onerror = (event) => {
            event.preventDefault();
            this.onPage();
          };
          let asks = [];
          this.send = (message) => {
            if (asks.length === 0) {
              queueMicrotask(() => {
                // (Sent again by onPage should the worker have failed.)
                if (this.worker) this.worker.postMessage(asks);
                asks = [];
              });
            }
            asks.push(message);
          };
          setTimeout(() => URL.revokeObjectURL(url), 60e3);
        } catch {
          this.worker = null;
        }
      }
      if (!this.worker) this.onPage();
    }

    onPage() {
      if (this.worker) this.worker.terminate();
      this.worker = null;
      this.send = carry((message) => this.settle(message), this.cap);
      for (const [message] of this.waiting.values()) this.send(message);
    }

    settle({ id, outcome, started }) {
      const waiting = this.waiting.get(id);
      if (!waiting) return;
      if (started !== undefined) {
        if (waiting[2]) waiting[2](started);
        return;
      }
      this.waiting.delete(id);
      waiting[1](outcome.text === undefined ? outcome : reportOf(outcome.text));
    }

    // Where the requests are made, for the page's notes and its tests.
    get where() {
      return this.worker ? 'worker' : 'page';
    }

    ask(url, kind, timeoutMs = 0, parkMs = 0, onStart = null) {
      const id = this.next;
      this.next += 1;
      const message = { id, url, kind, timeoutMs, parkMs };
      const answer = new Promise((resolve) => this.waiting.set(id, [message, resolve, onStart]));
      this.send(message);
      return { answer, abort: () => this.send({ abort: id }) };
    }
  }

  root.OrvanePoller = Object.freeze({ Poller, carry });
})(self);
