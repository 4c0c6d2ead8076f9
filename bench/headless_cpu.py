#!/usr/bin/python3
"""CPU and wake-ups of the headless program with the demo provider.

  bench/headless_cpu.py build-rel/mirava [seconds] [runs]

Runs `mirava --no-ui --demo` with the `vrchat` consumer sending to a closed
local port (the OSCQuery consumer off, so nothing leaves the machine),
pinned with taskset to the cores in PIN (default "6,7"), and prints per run
the program's CPU (the run time of all its threads, from schedstat) and the
wake-ups per second of each thread (its voluntary context switches). Target:
under 2 % of one core. The demo provider sends about 62 readings a second; a
thread that wakes clearly more often than that is woken by something other
than a reading.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def one_run(binary, seconds):
    folder = tempfile.mkdtemp()
    cmd = ['taskset', '-c', os.environ.get('PIN', '6,7'), binary, '--no-ui', '--demo',
           '--config', os.path.join(folder, 'mirava.toml'),
           '--set', 'consumers.vrchat_oscquery.enabled=false', '--set', 'consumers.vrchat.enabled=true',
           '--set', 'consumers.vrchat.host="127.0.0.1"', '--set', 'consumers.vrchat.port=39999']
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)  # past start-up

    def sample():
        run_ns, wakes = 0, {}
        for task in os.listdir(f'/proc/{proc.pid}/task'):
            try:
                base = f'/proc/{proc.pid}/task/{task}'
                name = open(f'{base}/comm').read().strip()
                run_ns += int(open(f'{base}/schedstat').read().split()[0])
                status = open(f'{base}/status').read()
                wakes[name] = wakes.get(name, 0) + int(status.split('voluntary_ctxt_switches:')[1].split()[0])
            except (OSError, IndexError, ValueError):
                pass  # a thread that ended between the listing and the read
        return run_ns, wakes

    t0 = time.monotonic()
    run0, wakes0 = sample()
    time.sleep(seconds)
    t1 = time.monotonic()
    run1, wakes1 = sample()
    proc.send_signal(signal.SIGINT)
    proc.wait()
    elapsed = t1 - t0
    cpu = 100.0 * (run1 - run0) / 1e9 / elapsed
    rates = {k: (v - wakes0.get(k, 0)) / elapsed for k, v in sorted(wakes1.items())}
    return cpu, rates


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    figures = []
    for _ in range(runs):
        load = os.getloadavg()[0]
        cpu, rates = one_run(binary, seconds)
        figures.append(cpu)
        print(f'load {load:.1f}: {cpu:.2f}% of one core; wake-ups a second: ' +
              ', '.join(f'{k} {v:.0f}' for k, v in rates.items()))
    print(f'min {min(figures):.2f}%, median {statistics.median(figures):.2f}%, max {max(figures):.2f}% '
          f'(target: under 2%: {"holds" if max(figures) < 2.0 else "does not hold"})')


if __name__ == '__main__':
    main()
