// The fleet page's alerts as the operator sees them: the list of firing
// alerts at the top of the page (each with since when, opening its row),
// the count in the tab's title, the tab's icon coloured by the worst
// severity, desktop notifications (one per alert as it fires or is raised,
// never one per evaluation; clicking one opens the page at the row), the
// recent history and the rules form. What fires is alerts.js's.
//
// Every text from a service (names, paths, errors) is set as textContent.
(function (root) {
  'use strict';

  const { summarise, normaliseRules } = root.OrvaneAlerts;
  const { el, formatDuration, formatClock, HOUR, MINUTE } = root.OrvaneCommon;
  // The list shows the worst alerts first, this many at most: with a whole
  // fleet down the rows say the rest, and a list of thousands would push
  // them off the screen.
  const LIST_MAX = 12;
  const HISTORY_MAX = 50;
  const COLOURS = { none: '#2f7d5b', warning: '#c98a12', critical: '#c2412d' };
  const ICON_SIZE = 32;

  function sinceText(alert, now) {
    return `since ${formatClock(alert.since, now)} (${formatDuration(now - alert.since, MINUTE)})`;
  }

  // An alert's (or event's) rule, severity, service and path as
  // attributes of its node, for styles and tests.
  function describe(node, alert) {
    node.setAttribute('data-severity', alert.severity);
    node.setAttribute('data-rule', alert.rule);
    node.setAttribute('data-service', alert.service);
    if (alert.path === null || alert.path === undefined) node.removeAttribute('data-path');
    else node.setAttribute('data-path', alert.path);
  }

  // Where an alert is: its service's name, and its path if it has one.
  function whereText(alert) {
    return alert.path === null || alert.path === undefined ? alert.name : `${alert.name} ${alert.path}`;
  }

  // options: { section (the element the view fills), title (the page's
  //   own; default the document's), open(alert): show the alert's row (a
  //   list item or a notification was clicked), rules (as they are),
  //   onRules(rules): the user changed the rules }
  function createAlertView(options) {
    const doc = root.document;
    const section = options.section;
    const baseTitle = options.title || doc.title;
    const open = options.open;
    const Notify = 'Notification' in root ? root.Notification : null;

    section.replaceChildren();
    const head = el('div', 'alerts-head');
    const heading = el('h2', 'alerts-title', 'No alerts');
    const allow = el('button', 'alerts-allow', 'Notify me on this desktop');
    allow.type = 'button';
    allow.hidden = true;
    const permission = el('span', 'alerts-permission');
    head.append(heading, allow, permission);
    const list = el('ol', 'alerts-list');
    list.setAttribute('aria-label', 'Alerts firing, worst first');
    const more = el('p', 'alerts-more');
    more.hidden = true;
    const history = el('details', 'alerts-history');
    const historyList = el('ol', 'alerts-events');
    history.append(el('summary', '', 'Recent alerts'), historyList);
    const rulesBox = el('details', 'alerts-rules');
    rulesBox.append(el('summary', '', 'Alert rules'));
    section.append(head, list, more, history, rulesBox);

    const items = new Map(); // alert id -> { li, parts, text }
    const notes = new Map(); // alert id -> Notification
    const recent = [];
    let shownIcon = '';
    let firing = [];

    function showPermission() {
      if (!Notify) {
        allow.hidden = true;
        permission.textContent = 'this browser has no desktop notifications';
        return;
      }
      allow.hidden = Notify.permission !== 'default';
      permission.textContent =
        Notify.permission === 'granted'
          ? 'desktop notifications on'
          : Notify.permission === 'denied'
            ? 'desktop notifications blocked for this page'
            : '';
    }
    allow.addEventListener('click', async () => {
      try {
        await Notify.requestPermission();
      } catch {
        // an older browser's callback form: the permission shows as it is
      }
      showPermission();
    });
    showPermission();

    function item(alert) {
      let shown = items.get(alert.id);
      if (!shown) {
        const li = el('li', 'alert');
        const link = el('a', 'alert-open');
        link.href = '#';
        const parts = {
          severity: el('span', 'alert-severity'),
          where: el('span', 'alert-where'),
          text: el('span', 'alert-text'),
          since: el('span', 'alert-since'),
        };
        link.append(parts.severity, parts.where, parts.text, parts.since);
        li.append(link);
        shown = { li, parts, alert };
        link.addEventListener('click', (event) => {
          event.preventDefault();
          open(shown.alert);
        });
        items.set(alert.id, shown);
      }
      shown.alert = alert;
      return shown;
    }

    const setText = (node, text) => {
      if (node.textContent !== text) node.textContent = text;
    };

    function paintList(now) {
      const top = firing.slice(0, LIST_MAX);
      const wanted = new Set(top.map((alert) => alert.id));
      for (const [id, shown] of items) {
        if (!wanted.has(id)) {
          shown.li.remove();
          items.delete(id);
        }
      }
      let before = list.firstChild;
      for (const alert of top) {
        const { li, parts } = item(alert);
        describe(li, alert);
        li.setAttribute('data-since', String(alert.since));
        setText(parts.severity, alert.severity);
        setText(parts.where, whereText(alert));
        setText(parts.text, alert.text);
        setText(parts.since, sinceText(alert, now));
        if (li !== before) list.insertBefore(li, before);
        else before = before.nextSibling;
      }
      const { count, worst } = summarise(firing);
      heading.textContent = count === 0 ? 'No alerts' : count === 1 ? '1 alert' : `${count} alerts`;
      section.setAttribute('data-worst', worst);
      more.hidden = firing.length <= LIST_MAX;
      more.textContent = `and ${firing.length - LIST_MAX} more: the rows below say them`;
      const title = count === 0 ? baseTitle : `(${count}) ${baseTitle}`;
      if (doc.title !== title) doc.title = title;
      paintIcon(count, worst);
    }

    // The tab's icon: a disc in the worst severity's colour with the count.
    function paintIcon(count, worst) {
      const key = `${worst} ${count}`;
      if (key === shownIcon) return;
      shownIcon = key;
      const canvas = doc.createElement('canvas');
      canvas.width = ICON_SIZE;
      canvas.height = ICON_SIZE;
      const g = canvas.getContext('2d');
      if (!g) return;
      g.fillStyle = COLOURS[worst];
      g.beginPath();
      g.arc(ICON_SIZE / 2, ICON_SIZE / 2, ICON_SIZE / 2, 0, 2 * Math.PI);
      g.fill();
      if (count > 0) {
        g.fillStyle = '#ffffff';
        g.font = `bold ${count > 9 ? 16 : 20}px sans-serif`;
        g.textAlign = 'center';
        g.textBaseline = 'middle';
        g.fillText(count > 99 ? '99+' : String(count), ICON_SIZE / 2, ICON_SIZE / 2 + 1);
      }
      let link = doc.querySelector('link[rel~="icon"]');
      if (!link) {
        link = doc.createElement('link');
        link.rel = 'icon';
        doc.head.append(link);
      }
      link.type = 'image/png';
      link.href = canvas.toDataURL('image/png');
      link.setAttribute('data-worst', worst);
    }

    function notify(event) {
      if (!Notify || Notify.permission !== 'granted') return;
      if (event.kind === 'resolved') {
        const note = notes.get(event.id);
        if (note) note.close();
        notes.delete(event.id);
        return;
      }
      if (event.kind !== 'fired' && event.kind !== 'raised') return;
      let note;
      try {
        // The same tag replaces a notification of the same alert (raised
        // from warning to critical, or from another tab of the page).
        note = new Notify(`${event.severity}: ${whereText(event)}`, {
          body: event.text,
          tag: event.id,
          renotify: event.kind === 'raised',
          requireInteraction: event.severity === 'critical',
        });
      } catch {
        return; // a browser that allows notifications from workers only
      }
      notes.set(event.id, note);
      note.addEventListener('click', () => {
        root.focus();
        note.close();
        open(firing.find((alert) => alert.id === event.id) || event);
      });
    }

    function paintHistory(now) {
      historyList.replaceChildren(
        ...recent.map((event) => {
          const li = el('li', 'alert-event');
          li.setAttribute('data-kind', event.kind);
          li.setAttribute('data-time', String(event.time));
          describe(li, event);
          li.append(
            el('time', 'alert-event-time', formatClock(event.time, now)),
            el('span', 'alert-event-kind', event.kind),
            el('span', 'alert-where', whereText(event)),
            el('span', 'alert-text', event.text),
          );
          return li;
        }),
      );
    }

    // Rules as a form: a box to switch each rule off, and its thresholds in
    // the units an operator thinks in.
    const FIELDS = [
      ['fill', 'enabled', 'Forecast full within', null],
      ['fill', 'warningMs', 'hours: warning,', HOUR],
      ['fill', 'criticalMs', 'hours: critical', HOUR],
      ['used', 'enabled', 'Share used at least', null],
      ['used', 'percent', '%', 1],
      ['service', 'enabled', 'Service down or waiting longer than', null],
      ['service', 'afterMs', 'minutes', MINUTE],
      ['path', 'enabled', 'A path fails for', null],
      ['path', 'forMs', 'seconds', 1000],
    ];
    let rules = normaliseRules(options.rules);
    const form = el('form', 'alerts-rules-form');
    form.autocomplete = 'off';
    const inputs = [];
    let line = null;
    for (const [rule, key, label, unit] of FIELDS) {
      const input = el('input');
      input.name = `${rule}.${key}`;
      const id = `alert-rule-${rule}-${key}`;
      input.id = id;
      const tag = el('label', '', label);
      tag.htmlFor = id;
      if (unit === null) {
        line = el('p', 'alerts-rule');
        form.append(line);
        input.type = 'checkbox';
        line.append(input, tag);
      } else {
        input.type = 'number';
        input.min = '0';
        input.step = 'any';
        input.inputMode = 'decimal';
        line.append(input, tag);
      }
      inputs.push([input, rule, key, unit]);
    }
    form.append(
      el(
        'p',
        'hint',
        'An alert fires once when its condition begins and resolves when it has ended for a while; a clean-up that the forecast sees fires nothing. Kept in this browser.',
      ),
    );
    rulesBox.append(form);

    function showRules() {
      for (const [input, rule, key, unit] of inputs) {
        if (unit === null) input.checked = rules[rule].enabled;
        else input.value = String(Math.round((rules[rule][key] / unit) * 100) / 100);
      }
    }
    form.addEventListener('change', () => {
      const next = JSON.parse(JSON.stringify(rules));
      for (const [input, rule, key, unit] of inputs) {
        if (unit === null) next[rule][key] = input.checked;
        else if (input.value.trim() !== '' && Number.isFinite(Number(input.value)))
          next[rule][key] = Number(input.value) * unit;
      }
      rules = normaliseRules(next);
      showRules();
      if (options.onRules) options.onRules(rules);
    });
    form.addEventListener('submit', (event) => event.preventDefault());
    showRules();

    return {
      // After each evaluation: the firing alerts and the events it gave.
      update(nextFiring, events, now) {
        firing = nextFiring;
        for (const event of events) notify(event);
        if (events.length > 0) {
          recent.unshift(...events.slice().reverse());
          recent.length = Math.min(recent.length, HISTORY_MAX);
          paintHistory(now);
        }
        paintList(now);
      },
      // The history as the page opened on it, newest first.
      showHistory(events, now) {
        recent.splice(0, recent.length, ...events.slice(0, HISTORY_MAX));
        paintHistory(now);
      },
      setRules(next) {
        rules = normaliseRules(next);
        showRules();
      },
      showPermission,
    };
  }

  root.OrvaneAlertView = Object.freeze({ createAlertView });
})(typeof self !== 'undefined' ? self : this);
