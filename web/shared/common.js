// What both pages share: byte counts, durations and clock times as text,
// service addresses, and making an element.
//
// A plain script (no import/export) so that the pages open from file://,
// where browsers refuse module scripts; under Node it is a CommonJS module.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.OrvaneCommon = api;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';

  const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];
  const MINUTE = 60e3;
  const HOUR = 60 * MINUTE;
  const DAY = 24 * HOUR;

  // Binary units, one decimal above bytes: 1536 -> "1.5 KiB". Anything that
  // is not a count of bytes shows as a dash.
  function formatBytes(value) {
    if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return '—';
    let unit = 0;
    let scaled = value;
    while (scaled >= 1024 && unit < UNITS.length - 1) {
      scaled /= 1024;
      unit += 1;
    }
    if (unit === 0) return `${Math.round(scaled)} B`;
    // 1023.96 KiB would round to "1024.0 KiB"; say "1.0 MiB" instead.
    if (Number(scaled.toFixed(1)) >= 1024 && unit < UNITS.length - 1) {
      scaled /= 1024;
      unit += 1;
    }
    return `${scaled.toFixed(1)} ${UNITS[unit]}`;
  }

  // A duration in its two largest units: "3 d 4 h", "2 h 5 min", "4 min 10 s",
  // "12 s". Seconds only under 10 minutes: beyond that they are noise. With
  // `precisionMs`, units finer than the figure is known to are left out
  // (a time to full of 6 h give or take 2 h says "6 h", not "6 h 13 min").
  // Hundreds of rows say one with every paint: no arrays.
  function formatDuration(ms, precisionMs = 0) {
    const total = Math.max(0, ms);
    const s = Math.round(total / 1000);
    const two = (big, bigUnit, small, smallUnit, fine) =>
      small > 0 && !fine ? `${big} ${bigUnit} ${small} ${smallUnit}` : `${big} ${bigUnit}`;
    if (s >= 86400) {
      const coarse = precisionMs >= 12 * HOUR;
      return two(coarse ? Math.round(s / 86400) : Math.floor(s / 86400), 'd', Math.floor(s / 3600) % 24, 'h', coarse);
    }
    if (s >= 3600) {
      const coarse = precisionMs >= 30 * MINUTE;
      return two(coarse ? Math.round(s / 3600) : Math.floor(s / 3600), 'h', Math.floor(s / 60) % 60, 'min', coarse);
    }
    if (s >= 600) return `${Math.round(s / 60)} min`;
    if (s >= 60) return two(Math.floor(s / 60), 'min', s % 60, 's', precisionMs >= 30e3);
    return `${s} s`;
  }

  const pad = (n) => (n < 10 ? `0${n}` : String(n));

  // A moment as a clock reads it, in the browser's time zone: "14:02" today,
  // "Dec 30, 14:02" on another day. Minutes are as precise as the pages'
  // times get.
  function formatClock(time, now = Date.now()) {
    const date = new Date(time);
    const clock = `${pad(date.getHours())}:${pad(date.getMinutes())}`;
    const today = new Date(now);
    if (
      date.getFullYear() === today.getFullYear() &&
      date.getMonth() === today.getMonth() &&
      date.getDate() === today.getDate()
    )
      return clock;
    const day = date.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
    return `${day}, ${clock}`;
  }

  // "host:port" or an http(s) address; no trailing slash, so that endpoint
  // paths can be appended. Null when unusable.
  function normaliseService(text) {
    let candidate = String(text || '').trim();
    if (candidate === '') return null;
    if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(candidate)) candidate = `http://${candidate}`;
    let url;
    try {
      url = new URL(candidate);
    } catch {
      return null;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    return `${url.origin}${url.pathname.replace(/\/+$/, '')}`;
  }

  // An element with a class and a text (never markup).
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  return Object.freeze({ formatBytes, formatDuration, formatClock, normaliseService, el, MINUTE, HOUR, DAY });
});
