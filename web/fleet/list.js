// A virtualised list: the items of a long ordered list drawn with a few
// dozen nodes, those of the items in the window (and a margin beyond it),
// recycled as the window moves. Every item takes one slot of the same
// pitch; one gap of its own height (the detail chart below its row) may
// follow an item. The list element is as tall as all of them, so the
// page's scroll bar is the list's, and each node is placed at its slot.
//
// The owner says how a node is made, what binding it to an item and
// letting it go do, and which items stay bound wherever they are (the
// focused item, the selected one). Nodes are kept in the DOM in the order
// of their items, so Tab and the arrow keys meet them in the order shown.
(function (root) {
  'use strict';

  const { keptInPlace } = root.OrvaneModel;

  class VirtualList {
    // list: the element holding the nodes; make(): a new node; bind(node,
    // item) and unbind(node, item); pinned(): the items kept bound;
    // overscanPx: how far beyond the window items are bound.
    // laid(fresh): after a layout of the list's own (a scroll), with the
    // items it newly bound.
    constructor({ list, make, bind, unbind, pinned = () => [], laid = () => {}, overscanPx = VirtualList.overscanPx }) {
      this.list = list;
      this.make = make;
      this.bind = bind;
      this.unbind = unbind;
      this.pinned = pinned;
      this.laid = laid;
      this.overscanPx = overscanPx;
      this.items = [];
      this.index = new Map();
      this.bound = new Map();
      this.free = [];
      this.pitch = 0;
      this.gap = null;
      this.frame = 0;
      window.addEventListener('scroll', () => this.soon(), { passive: true });
    }

    // The items in the order shown (a copy is not taken: call again when
    // it changes).
    setItems(items) {
      this.items = items;
      this.index = new Map();
      items.forEach((item, at) => this.index.set(item, at));
    }

    has(item) {
      return this.index.has(item);
    }

    at(item) {
      return this.index.get(item);
    }

    // The pitch of a slot, in pixels (a node's height and the space below it).
    setPitch(px) {
      this.pitch = px;
    }

    // A node of its own (not recycled) that follows `item`, `height` high;
    // null: none.
    setGap(item, node, height) {
      this.gap = item && this.index.has(item) ? { item, node, height } : null;
    }

    // Where an item's slot begins, from the list's top.
    topOf(at) {
      const gap = this.gap;
      return at * this.pitch + (gap && at > this.index.get(gap.item) ? gap.height : 0);
    }

    // A layout at the next frame (a scroll, many changes at once).
    soon() {
      if (this.frame) return;
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        this.laid(this.layout());
      });
    }

    // The index range the window shows, with the margin.
    window() {
      if (this.pitch === 0 || this.items.length === 0) return [0, -1];
      const top = -this.list.getBoundingClientRect().top;
      const from = top - this.overscanPx;
      const to = top + window.innerHeight + this.overscanPx;
      const gap = this.gap;
      const gapAt = gap ? this.index.get(gap.item) : Infinity;
      const slot = (y) => {
        // Slots after the gap sit its height lower.
        const plain = Math.floor(y / this.pitch);
        if (plain <= gapAt) return plain;
        return Math.max(gapAt, Math.floor((y - gap.height) / this.pitch));
      };
      return [Math.max(0, slot(from)), Math.min(this.items.length - 1, slot(to))];
    }

    // Binds the items in the window (and the pinned ones), lets the others'
    // nodes go, and places every node at its item's slot. Returns the
    // items newly bound.
    layout() {
      const [first, last] = this.window();
      const wanted = new Set();
      for (let at = first; at <= last; at += 1) wanted.add(this.items[at]);
      for (const item of this.pinned()) if (item && this.index.has(item)) wanted.add(item);
      for (const [item, node] of this.bound) {
        if (wanted.has(item)) continue;
        this.bound.delete(item);
        this.unbind(node, item);
        this.free.push(node);
      }
      const fresh = [];
      for (const item of wanted) {
        if (this.bound.has(item)) continue;
        const node = this.free.pop() || this.make();
        this.bound.set(item, node);
        this.bind(node, item);
        fresh.push(item);
      }
      for (const node of this.free) node.remove();
      this.place();
      return fresh;
    }

    // Binds one item now wherever it is (until a layout finds it out of the
    // window and not pinned), and returns its node; null if not shown.
    nodeOf(item) {
      let node = this.bound.get(item);
      if (node) return node;
      if (!this.index.has(item)) return null;
      node = this.free.pop() || this.make();
      this.bound.set(item, node);
      this.bind(node, item);
      this.place();
      return node;
    }

    // Lets an item's node go at once (an item taken out of the list).
    release(item) {
      const node = this.bound.get(item);
      if (!node) return;
      this.bound.delete(item);
      this.unbind(node, item);
      node.remove();
      this.free.push(node);
    }

    // Each bound node at its slot, in the DOM in the items' order (only
    // those out of place move), the gap's node after its item's.
    place() {
      const focused = document.activeElement;
      const gap = this.gap;
      const height = `${this.topOf(this.items.length)}px`;
      if (this.list.style.height !== height) this.list.style.height = height;
      const entries = [...this.bound].filter(([item]) => this.index.has(item));
      entries.sort((a, b) => this.index.get(a[0]) - this.index.get(b[0]));
      const nodes = [];
      for (const [item, node] of entries) {
        const at = this.index.get(item);
        const top = `${this.topOf(at)}px`;
        if (node.style.top !== top) node.style.top = top;
        nodes.push(node);
        if (gap && gap.item === item) {
          const gapTop = `${this.topOf(at) + this.pitch}px`;
          if (gap.node.style.top !== gapTop) gap.node.style.top = gapTop;
          nodes.push(gap.node);
        }
      }
      if (gap && !this.bound.has(gap.item)) gap.node.remove();
      const places = new Map();
      let at = 0;
      for (let node = this.list.firstElementChild; node; node = node.nextElementSibling) places.set(node, at++);
      const kept = keptInPlace(nodes.map((node) => places.get(node) ?? -1));
      let next = null;
      for (let i = nodes.length - 1; i >= 0; i -= 1) {
        if (!kept[i] || nodes[i].parentNode !== this.list) this.list.insertBefore(nodes[i], next);
        next = nodes[i];
      }
      if (focused && focused !== document.activeElement && this.list.contains(focused))
        focused.focus({ preventScroll: true });
    }
  }

  // How far beyond the window rows are bound, unless the owner says: a
  // wheel step or two (Infinity binds every item: the browser suite reads
  // whole lists of a few dozen rows that way).
  VirtualList.overscanPx = 400;

  root.OrvaneList = Object.freeze({ VirtualList });
})(self);
