#!/usr/bin/env python3
"""Turns the raw output that bench/run.sh collected into the results table.

Usage: summarize.py RAW_DIR RESULTS_MD MODE [RATIOS_SVG]

RAW_DIR holds, per scenario S, server V (nginx|floor|orvane) and round R:
  S.V.R.wrk   wrk --latency output
  S.V.R.cpu   server CPU ticks (utime+stime) spent during that wrk run
plus clk_tck, scenarios.tsv (key, rounds, title, servers), idle.<V>,
machine.txt and date.
Writes RESULTS_MD (overwriting it) and prints the tables to stdout; with
RATIOS_SVG, also draws orvane's per-round CPU-per-request ratios against each
peer there (overwriting it).
"""
import html
import math
import os
import re
import statistics
import sys

IDLE_SERVERS = ("nginx", "orvane")
UNITS_US = {"us": 1.0, "ms": 1e3, "s": 1e6, "m": 60e6, "h": 3600e6}


def read(path):
    with open(path) as f:
        return f.read()


def to_us(value, unit):
    return float(value) * UNITS_US[unit]


def parse_wrk(text):
    out = {}
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    out["rps"] = float(m.group(1)) if m else 0.0
    m = re.search(r"(\d+) requests in", text)
    out["requests"] = int(m.group(1)) if m else 0
    for pct in ("50", "99"):
        m = re.search(r"^\s+" + pct + r"(?:\.0+)?%\s+([\d.]+)(us|ms|s|m|h)\s*$", text, re.M)
        # wrk prints 0.00us for a percentile it has no sample for (it times
        # one request per pipelined batch): not measured, not zero.
        out["p" + pct] = to_us(*m.groups()) if m and float(m.group(1)) > 0 else float("nan")
    errors = {}
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        for kind, count in zip(("connect", "read", "write", "timeout"), m.groups()):
            if int(count):
                errors[kind] = int(count)
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        errors["non-2xx"] = int(m.group(1))
    out["errors"] = errors
    return out


def median(values):
    """Median of the measured values; NaN when none was measured."""
    measured = [v for v in values if v == v]
    return statistics.median(measured) if measured else float("nan")


def fmt_errors(runs):
    total = {}
    for r in runs:
        for kind, count in r["errors"].items():
            total[kind] = total.get(kind, 0) + count
    if not total:
        return "0"
    return ", ".join(f"{count} {kind}" for kind, count in sorted(total.items()))


def fmt_rps(v):
    return f"{v:,.0f}"


def fmt_us(v):
    if v != v:  # NaN
        return "n/a"
    if v >= 1e6:
        return f"{v / 1e6:.2f} s"
    if v >= 1000:
        return f"{v / 1000:.2f} ms"
    return f"{v:.0f} µs"


def fmt_ratio(a, b):
    if not b or a != a or b != b:
        return "n/a"
    return f"{a / b:.2f}"


def ratios_svg(rows, caption):
    """A chart of per-round ratios: one line per scenario and peer, a dot per
    round and a bar at the ratio of the medians, on a logarithmic axis (the
    ratios run from a tenth to fifty), with 1 marked."""
    label_w, plot_w, row_h, top, bottom = 360, 380, 24, 44, 46
    values = [v for _, _, per_round, med in rows for v in per_round + [med] if v > 0]
    lo = 2.0 ** math.floor(math.log2(min(values + [1.0])))
    hi = 2.0 ** math.ceil(math.log2(max(values + [1.0])))
    if hi <= lo:
        hi = lo * 2

    def x(v):
        return label_w + plot_w * (math.log2(v) - math.log2(lo)) / (math.log2(hi) - math.log2(lo))

    width = label_w + plot_w + 70
    height = top + row_h * len(rows) + bottom
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="10" y="18" font-size="13" font-weight="bold">{html.escape(caption)}</text>',
        f'<text x="10" y="34" fill="#555">orvane\'s CPU per request divided by the peer\'s; '
        'dots: rounds, bar: ratio of the medians; below 1, orvane spends less</text>',
    ]
    plot_bottom = top + row_h * len(rows)
    tick = lo
    while tick <= hi * 1.0001:
        tx = x(tick)
        stroke = "#444" if tick == 1 else "#ddd"
        out.append(f'<line x1="{tx:.1f}" y1="{top - 4}" x2="{tx:.1f}" y2="{plot_bottom}" stroke="{stroke}"/>')
        name = f"{tick:g}" if tick >= 1 else f"1/{round(1 / tick)}"
        out.append(f'<text x="{tx:.1f}" y="{plot_bottom + 16}" text-anchor="middle">{name}</text>')
        tick *= 2
    out.append(f'<text x="{label_w + plot_w / 2:.0f}" y="{plot_bottom + 34}" text-anchor="middle" fill="#555">'
               'ratio (logarithmic axis)</text>')
    for i, (title, peer, per_round, med) in enumerate(rows):
        y = top + row_h * i + row_h / 2
        if i % 2 == 0:
            out.append(f'<rect x="0" y="{y - row_h / 2:.1f}" width="{width}" height="{row_h}" fill="#f4f4f4" '
                       'fill-opacity="0.6"/>')
        out.append(f'<text x="10" y="{y + 4:.1f}">{html.escape(title)}, vs {html.escape(peer)}</text>')
        for v in per_round:
            if v > 0:
                out.append(f'<circle cx="{x(v):.1f}" cy="{y:.1f}" r="3.5" fill="#1f77b4" fill-opacity="0.6"/>')
        if med > 0:
            out.append(f'<line x1="{x(med):.1f}" y1="{y - 8:.1f}" x2="{x(med):.1f}" y2="{y + 8:.1f}" '
                       'stroke="#d62728" stroke-width="2.5"/>')
            out.append(f'<text x="{width - 4}" y="{y + 4:.1f}" text-anchor="end" fill="#d62728">{med:.2f}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    raw, results_md, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    ratios_path = sys.argv[4] if len(sys.argv) > 4 else None
    chart_rows = []
    clk_tck = int(read(os.path.join(raw, "clk_tck")).strip())
    scenarios = []
    for line in read(os.path.join(raw, "scenarios.tsv")).splitlines():
        key, rounds, title, servers = line.split("\t")
        scenarios.append((key, int(rounds), title, servers.split(",")))

    lines = []
    lines.append("| Scenario | Server | req/s median | req/s min–max | p50 | p99 | CPU µs/req | CPU min–max | errors |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for key, rounds, title, servers in scenarios:
        summary = {}
        for server in servers:
            runs = []
            for r in range(1, rounds + 1):
                base = os.path.join(raw, f"{key}.{server}.{r}")
                w = parse_wrk(read(base + ".wrk"))
                ticks = int(read(base + ".cpu").strip())
                cpu_us = ticks * 1e6 / clk_tck
                w["cpu_per_req"] = cpu_us / w["requests"] if w["requests"] else float("nan")
                runs.append(w)
            s = {
                "rps": statistics.median(x["rps"] for x in runs),
                "rps_min": min(x["rps"] for x in runs),
                "rps_max": max(x["rps"] for x in runs),
                "p50": median(x["p50"] for x in runs),
                "p99": median(x["p99"] for x in runs),
                "cpu": statistics.median(x["cpu_per_req"] for x in runs),
                "cpu_rounds": [x["cpu_per_req"] for x in runs],
                "errors": fmt_errors(runs),
            }
            summary[server] = s
            label = title if server == "nginx" else ""
            cpu = s["cpu_rounds"]
            lines.append(
                f"| {label} | {server} | {fmt_rps(s['rps'])} | "
                f"{fmt_rps(s['rps_min'])}–{fmt_rps(s['rps_max'])} | {fmt_us(s['p50'])} | "
                f"{fmt_us(s['p99'])} | {s['cpu']:.2f} | {min(cpu):.2f}–{max(cpu):.2f} | "
                f"{s['errors']} |")
        o = summary["orvane"]
        for peer in ("floor", "nginx"):
            if peer not in summary:
                continue
            p = summary[peer]
            # Each round of orvane ran right after the same round of the
            # peer, so the ratio of the two is the least disturbed by drift.
            per_round = [a / b for a, b in zip(o["cpu_rounds"], p["cpu_rounds"]) if b]
            spread = f"{min(per_round):.2f}–{max(per_round):.2f}" if per_round else "n/a"
            if p["cpu"] and o["cpu"] == o["cpu"] and p["cpu"] == p["cpu"]:
                chart_rows.append((title, peer, per_round, o["cpu"] / p["cpu"]))
            lines.append(
                f"| | **orvane/{peer}** | **{fmt_ratio(o['rps'], p['rps'])}** | | "
                f"{fmt_ratio(o['p50'], p['p50'])} | {fmt_ratio(o['p99'], p['p99'])} | "
                f"**{fmt_ratio(o['cpu'], p['cpu'])}** | {spread} per round | |")
    table = "\n".join(lines)

    mem_lines = []
    idle = {}
    for server in IDLE_SERVERS:
        path = os.path.join(raw, f"idle.{server}")
        if os.path.exists(path):
            idle[server] = [float(x) for x in read(path).split()]
    if idle:
        mem_lines.append("| Server | connections | still open | RSS before | RSS after | RSS growth per connection |")
        mem_lines.append("|---|---:|---:|---:|---:|---:|")
        for server, (n_conn, still, before, after, per) in idle.items():
            mem_lines.append(
                f"| {server} | {n_conn:.0f} | {still:.0f} | {before / 1024:.1f} MiB | "
                f"{after / 1024:.1f} MiB | {per:,.0f} B |")
        if len(idle) == 2:
            mem_lines.append(
                f"| **orvane/nginx** | | | | | **{fmt_ratio(idle['orvane'][4], idle['nginx'][4])}** |")
    mem_table = "\n".join(mem_lines)

    machine = read(os.path.join(raw, "machine.txt")).rstrip()
    date = read(os.path.join(raw, "date")).strip()
    md = f"""# Orvane benchmark results

Written by `bash bench/run.sh{' --quick' if mode == 'quick' else ''}` ({mode} mode); every run overwrites this file.

- Date: {date}
{machine}

## Throughput, latency and CPU per request

{table}

## Idle connections

{mem_table}

## Method

- Both servers run on CPU 0 (`taskset -c 0`), wrk on CPU 1 (`taskset -c 1`),
  one wrk thread and 64 connections (`wrk -t1 -c64 --latency`).
- nginx runs as a single process (`master_process off`, one worker, access log
  off, keep-alive requests 1000000) from `bench/nginx.conf.in`, answering
  `/health` with `return 200 "OK"` and `/storage` from memory with the bytes
  orvane answered for the same STORAGE_PATHS (`return 200 '...'`; a body over
  1800 bytes is split into variables that the return joins). It stands for
  what an HTTP server costs that answers without measuring anything.
- The floor (`bench/storage_floor.cpp`, the /storage scenarios and
  keep-alive /health) stands for the least work that gives orvane's answer:
  a bare epoll loop, one read and one send per request and no HTTP logic;
  for /storage one statfs per configured path and the same JSON (shortest
  digits from `std::to_chars`) written straight into one buffer behind the
  same head fields, for /health "OK" behind them. orvane/floor at or below 1
  means orvane adds nothing to the work the answer itself takes; for /health
  the ratio is what orvane's HTTP work adds to the system calls alone.
- Before measuring, the run checks that the servers give the same status,
  body, Content-Type and Access-Control-* headers.
- Each scenario starts fresh servers, warms each up, then runs rounds
  alternately (nginx, [floor,] orvane, nginx, ...) so that drift on this
  shared machine hits all alike. Medians are over the rounds; min–max shows
  the spread; p50/p99 are medians of wrk's per-round percentiles. The ratio
  rows give, beside the ratio of the medians, the range of the ratios of
  orvane's round to the peer's round just before it.
- errors: wrk's socket errors and non-2xx answers, summed over the rounds;
  "timeout" is wrk's count of requests that waited more than 2 s.
- CPU µs/req is (utime + stime of the server process, all threads, from
  `/proc/<pid>/stat`, delta over the wrk run) / requests completed.
- Idle connections: fresh servers; `bench/idle_conns.py` opens 10000
  keep-alive connections, one GET /health on each, keeps them open, and
  reads VmRSS of the server before and after. Kernel socket buffers are not
  part of a process's RSS and are not counted.
- The machine is shared and noisy; compare the ratios, not the absolute
  figures, and only within one run.
"""
    with open(results_md, "w") as f:
        f.write(md)
    if ratios_path and chart_rows:
        m = re.search(r"Rounds: (\d+ x \S+ s)", machine)
        caption = f"orvane against its peers, {date}, {m.group(1) if m else '?'} per server and scenario"
        with open(ratios_path, "w") as f:
            f.write(ratios_svg(chart_rows, caption))
    print(table)
    print()
    print(mem_table)


if __name__ == "__main__":
    main()
