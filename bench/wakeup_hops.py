#!/usr/bin/python3
"""Per-hop wake-up figures of a chain of threads, from a scheduler trace.

Record the benchmark pinned to two cores with the scheduler's events of those
cores, then read the trace with `perf script`:

  perf record -C 0,1 -e sched:sched_switch -e sched:sched_waking -o t.data -- \
      taskset -c 0,1 build/bench/bench-livelink --benchmark_filter='Latency/2000/240/100'
  perf script -i t.data | bench/wakeup_hops.py sender=bench-livelink:main \
      provider:liveli provider-events fusion consumer:vrchat receiver=bench-livelink:other

Each argument names one stage by its thread name (as the kernel shows it, cut
to 15 bytes); NAME=COMM:main takes the process's main thread, NAME=COMM:other
its other threads of that name. For each hop from one stage to the next the
script follows every wake-up the first stage gives the second: the wake-up
delay (from the wake to the woken thread running) and the work of the woken
stage before it wakes the next one. A chain that breaks (a stage that does not
wake the next within 20 ms) is left out of the figures after the break.
"""

import re
import sys

LINE = re.compile(r'^\s*(?P<comm>.+?)\s+(?P<pid>\d+)\s+\[(?P<cpu>\d+)\]\s+(?P<ts>[\d.]+):\s+sched:(?P<ev>\w+):\s+(?P<rest>.*)$')
WAKING = re.compile(r'comm=(?P<comm>.+?) pid=(?P<pid>\d+) ')
SWITCH = re.compile(r'prev_comm=(?P<pcomm>.+?) prev_pid=(?P<ppid>\d+) .*==> next_comm=(?P<ncomm>.+?) next_pid=(?P<npid>\d+) ')
BREAK_S = 0.020


def parse_stage(arg):
    name, _, spec = arg.partition('=')
    if not spec:
        return name, name, None
    comm, _, which = spec.partition(':')
    return name, comm, which or None


def main():
    stages = [parse_stage(a) for a in sys.argv[1:]]
    if len(stages) < 2:
        sys.exit(__doc__)
    wakings = []   # (ts, waker pid, target pid)
    switch_in = {}  # pid -> sorted times it started running
    comms = {}
    for line in sys.stdin:
        m = LINE.match(line)
        if not m:
            continue
        ts = float(m['ts'])
        if m['ev'] == 'sched_waking':
            w = WAKING.search(m['rest'] + ' ')
            if w:
                wakings.append((ts, int(m['pid']), int(w['pid'])))
                comms[int(w['pid'])] = w['comm']
            comms[int(m['pid'])] = m['comm']
        elif m['ev'] == 'sched_switch':
            s = SWITCH.search(m['rest'] + ' ')
            if s:
                switch_in.setdefault(int(s['npid']), []).append(ts)
                comms[int(s['npid'])] = s['ncomm']
                comms[int(s['ppid'])] = s['pcomm']

    # Thread ids of each stage; the main thread is the lowest id of its name.
    by_comm = {}
    for pid, comm in comms.items():
        by_comm.setdefault(comm, set()).add(pid)
    stage_pids = []
    for name, comm, which in stages:
        pids = by_comm.get(comm, set()) - {0}
        if which == 'main' and pids:
            pids = {min(pids)}
        elif which == 'other' and pids:
            pids = pids - {min(pids)}
        if not pids:
            sys.exit(f'no thread named {comm!r} in the trace')
        stage_pids.append(pids)

    import bisect
    for times in switch_in.values():
        times.sort()
    wakes_from = {}  # (waker pid) -> sorted list of (ts, target)
    for ts, waker, target in wakings:
        wakes_from.setdefault(waker, []).append((ts, target))

    def next_switch_in(pid, ts):
        times = switch_in.get(pid, [])
        i = bisect.bisect_left(times, ts)
        return times[i] if i < len(times) else None

    def next_wake(pids_from, pids_to, after):
        best = None
        for p in pids_from:
            lst = wakes_from.get(p, [])
            i = bisect.bisect_left(lst, (after, -1))
            while i < len(lst) and lst[i][0] - after < BREAK_S:
                if lst[i][1] in pids_to:
                    if best is None or lst[i][0] < best[0]:
                        best = lst[i]
                    break
                i += 1
        return best

    # Every wake of stage 1 by stage 0 starts a chain.
    hops = [{'delay': [], 'work': []} for _ in stages[1:]]
    totals = []
    chains = []  # complete chains: the list of their parts, in order
    starts = [(ts, t) for p in stage_pids[0] for ts, t in wakes_from.get(p, []) if t in stage_pids[1]]
    for ts, target in sorted(starts):
        t = ts
        pid = target
        total = 0.0
        parts = []
        complete = True
        for k in range(1, len(stages)):
            running = next_switch_in(pid, t)
            if running is None or running - t > BREAK_S:
                complete = False
                break
            hops[k - 1]['delay'].append(running - t)
            parts.append(running - t)
            total += running - t
            if k == len(stages) - 1:
                break
            wake = next_wake({pid}, stage_pids[k + 1], running)
            if wake is None:
                complete = False
                break
            hops[k - 1]['work'].append(wake[0] - running)
            parts.append(wake[0] - running)
            total += wake[0] - running
            t, pid = wake
        if complete:
            totals.append(total)
            chains.append(parts)

    def q(v, p):
        if not v:
            return float('nan')
        v = sorted(v)
        return v[min(len(v) - 1, int(p * len(v)))] * 1e6

    print(f'{len(starts)} chains started, {len(totals)} complete')
    print(f'{"hop":40s} {"wake p50":>9s} {"p99":>9s} {"work p50":>9s} {"p99":>9s}  (us)')
    for k, h in enumerate(hops):
        label = f'{stages[k][0]} -> {stages[k + 1][0]}'
        print(f'{label:40s} {q(h["delay"], .5):9.1f} {q(h["delay"], .99):9.1f} '
              f'{q(h["work"], .5):9.1f} {q(h["work"], .99):9.1f}')
    print(f'{"whole chain":40s} {q(totals, .5):9.1f} {q(totals, .99):9.1f}')
    # Where the time of a typical chain goes: the mean of each part over the
    # chains between the whole chain's 40th and 60th percentiles.
    ranked = sorted(chains, key=sum)
    middle = ranked[len(ranked) * 2 // 5:len(ranked) * 3 // 5] or ranked
    if middle:
        means = [sum(c[i] for c in middle) / len(middle) * 1e6 for i in range(len(middle[0]))]
        names = []
        for k in range(1, len(stages)):
            names.append(f'wake {stages[k][0]}')
            if k < len(stages) - 1:
                names.append(f'work {stages[k][0]}')
        print('typical chain (mean over the chains around the median, us): ' +
              ', '.join(f'{n} {m:.1f}' for n, m in zip(names, means)) + f'; sum {sum(means):.1f}')


if __name__ == '__main__':
    main()
