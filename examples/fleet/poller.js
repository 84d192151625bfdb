// The requests to the services, made off the page's main thread.
//
// A browser's fetch() costs the calling thread about half a millisecond of
// its own (the request's set-up, before any byte moves): for a fleet of
// hundreds of services polled every few seconds, that was most of the main
// thread's work. So a dedicated worker makes the requests and hands the
// answers' texts over in batches; the page parses them (a string crosses
// for a copy of its bytes, while parsed objects cost more to pass than to
// parse). Where no worker can be made (a browser that refuses one to a page
// opened from a file), the same code runs on the page itself.
//
// The page decides what is asked and when (its cap on requests in flight,
// never two at once to one service); this file only carries them out.
//   poller.ask(url, kind, timeoutMs) -> { answer, abort() }
// `kind` is 'storage' or 'health'. `answer` resolves to
//   storage: { body } (the report, a list) or { error, unreachable, aborted }
//   health:  { healthy }
// and is never rejected. An abort() settles it as unreachable.
(function (root) {
  'use strict';

  // The worker's whole program (also run on the page when there is no
  // worker): it takes { id, url, kind, timeoutMs } and { abort: id }, and
  // answers { id, outcome } through `post`, saying whether any request is
  // still out.
  function carry(post) {
    const out = new Map();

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

    return (message) => {
      if (message.abort !== undefined) {
        const controller = out.get(message.abort);
        if (controller) controller.abort();
        return;
      }
      const { id, url, kind, timeoutMs } = message;
      const controller = new AbortController();
      out.set(id, controller);
      const timer = timeoutMs > 0 ? setTimeout(() => controller.abort(), timeoutMs) : null;
      (kind === 'health' ? health : storage)(url, controller.signal).then((outcome) => {
        clearTimeout(timer);
        out.delete(id);
        post({ id, outcome }, out.size > 0);
      });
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
  // none is out) in one. A round of hundreds of requests is then a few
  // dozen messages, each a task on the page's main thread.
  const BATCH_MS = 10;

  function workerSource() {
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
});
self.onmessage = (event) => event.data.forEach(take);
`;
  }

  class Poller {
    constructor({ worker = true } = {}) {
      this.next = 1;
      // id -> [message, resolve], until the outcome comes.
      this.waiting = new Map();
      this.worker = null;
      this.send = null;
      if (worker && typeof Worker === 'function') {
        try {
          const url = URL.createObjectURL(new Blob([workerSource()], { type: 'text/javascript' }));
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
      this.send = carry((message) => this.settle(message));
      for (const [message] of this.waiting.values()) this.send(message);
    }

    settle({ id, outcome }) {
      const waiting = this.waiting.get(id);
      if (!waiting) return;
      this.waiting.delete(id);
      waiting[1](outcome.text === undefined ? outcome : reportOf(outcome.text));
    }

    // Where the requests are made, for the page's notes and its tests.
    get where() {
      return this.worker ? 'worker' : 'page';
    }

    ask(url, kind, timeoutMs = 0) {
      const id = this.next;
      this.next += 1;
      const message = { id, url, kind, timeoutMs };
      const answer = new Promise((resolve) => this.waiting.set(id, [message, resolve]));
      this.send(message);
      return { answer, abort: () => this.send({ abort: id }) };
    }
  }

  root.OrvanePoller = Object.freeze({ Poller, carry });
}(self));
