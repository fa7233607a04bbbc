#!/usr/bin/python3
"""The SDK on a device, beside scripting clients: one conversation each,
against one local zorvik-service, in one sitting; prints a table.

Clients: sdk (bench/device/device_peer.cc on libconversation.so), python
(bench/python-peer/device_peer.py, websockets) and node (bench/node-client,
ws). Each plays the same workload: full duplex, microphone audio in real time
(the question, silence until its answer has played, a pause), a camera
picture every 500 ms, player actions. Each says its phases on stderr and waits
for SIGUSR2 (--phases); this script measures between them with perf stat
(instructions, where the machine counts them) and /proc (CPU time and
context switches of every thread):

  connected .. streamed   the streaming window: CPU per conversation-second,
                          instructions per second, wake-ups per second
  streamed                threads, resident memory (VmRSS and VmHWM)
  quiet (+settle s)
    .. (+idle s)          connected and idle: wake-ups (context switches) per
                          second, CPU

Where perf cannot count instructions (a guest without a PMU), --emulator
runs each client under qemu-user (e.g. qemu-x86_64-static, or
qemu-aarch64-static with an aarch64 build) and counts the instructions it
executes in the streaming window from qemu's own trace: each translated
block's instructions (-d in_asm) times its executions (-d exec,nochain),
read from a pipe. The emulated clients run many times slower; their CPU and
wake-up figures are then the emulator's, not the client's.
Run by bench/device-case.sh, which says how.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
API_KEY = 'device-case-key-0123'


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--build', default=os.path.join(ROOT, 'build'))
    p.add_argument('--service', default='', help='the zorvik-service binary (default: the build\'s)')
    p.add_argument('--sdk-peer', default='',
                   help='the SDK client (default: BUILD/bench/device_peer; e.g. an aarch64 one)')
    p.add_argument('--clients', default='sdk,python,node')
    p.add_argument('--schemes', default='ws,wss')
    p.add_argument('--chunks', default='20,100', help='chunk lengths in ms')
    p.add_argument('--seconds', type=float, default=15, help='streaming time per run')
    p.add_argument('--idle', type=float, default=10, help='connected and idle time per run')
    p.add_argument('--settle', type=float, default=8,
                   help='seconds after the last answer before the idle window')
    p.add_argument('--sdk-lib', action='append', default=[],
                   help='LABEL=DIR: also run the sdk client with the libconversation.so '
                        'in DIR (e.g. an older one), shown as sdk LABEL')
    p.add_argument('--json', default='', help='also write the rows to this file')
    p.add_argument('--emulator', default='',
                   help='count instructions under this qemu-user binary (see above)')
    return p.parse_args()


def start_service(binary, work):
    port_file = os.path.join(work, 'port')
    service = subprocess.Popen(
        [binary, '--port', '0', '--port-file', port_file,
         '--cert-dir', os.path.join(work, 'tls'), '--record-dir', os.path.join(work, 'records'),
         '--threads', '2', '--recognizers', '0'],
        env=dict(os.environ, ZORVIK_SERVICE_API_KEYS=API_KEY),
        stdout=open(os.path.join(work, 'service.log'), 'w'), stderr=subprocess.STDOUT)
    deadline = time.time() + 20
    while time.time() < deadline:
        if os.path.exists(port_file) and open(port_file).read().strip():
            return service, int(open(port_file).read())
        if service.poll() is not None:
            break
        time.sleep(0.05)
    sys.exit('device_case: the service did not start; see ' + os.path.join(work, 'service.log'))


def client_command(client, args, url, ca, chunk_ms, seconds):
    samples = os.path.join(ROOT, 'samples')
    common = ['--url', url, '--pcm', os.path.join(samples, 'question.pcm'),
              '--picture', os.path.join(samples, 'picture.jpg'), '--chunk-ms', str(chunk_ms),
              '--seconds', str(seconds), '--phases']
    if client == 'python':
        return ['/usr/bin/python3', os.path.join(ROOT, 'bench', 'python-peer', 'device_peer.py'),
                '--picture-every-ms', '500'] + common + (['--ca', ca] if ca else [])
    if client == 'node':
        return ['node', os.path.join(ROOT, 'bench', 'node-client', 'client.js'),
                '--conversations', '1', '--picture-every-ms', '500', '--quiet-phase',
                '--api-key', API_KEY] + common + (['--ca', ca] if ca else [])
    peer = args.sdk_peer or os.path.join(args.build, 'bench', 'device_peer')
    return [peer, '--picture-every-ms', '500'] + common


class Tasks:
    """CPU time and context switches of every thread of a process, from
    /proc (exact, and nothing attaches to the process: a perf attach wakes
    every thread it counts, which is most of an idle client's wake-ups)."""

    def __init__(self, pid):
        self.pid = pid
        self.began = time.monotonic()
        self.start = self.read()

    def read(self):
        tasks = {}
        base = f'/proc/{self.pid}/task'
        for tid in os.listdir(base):
            try:
                cpu_ns = int(open(f'{base}/{tid}/schedstat').read().split()[0])
                switches = 0
                for line in open(f'{base}/{tid}/status'):
                    if line.startswith(('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches')):
                        switches += int(line.split()[1])
                tasks[tid] = (cpu_ns, switches)
            except (OSError, ValueError, IndexError):
                continue  # the thread ended meanwhile
        return tasks

    def stop(self):
        """(CPU ms, context switches, seconds) since made; a thread that ended
        in between is not counted."""
        seconds = time.monotonic() - self.began
        end = self.read()
        cpu_ns = switches = 0
        for tid, (cpu, cs) in end.items():
            cpu0, cs0 = self.start.get(tid, (0, 0))
            cpu_ns += cpu - cpu0
            switches += cs - cs0
        return cpu_ns / 1e6, switches, seconds


class Perf:
    """perf stat counting a process's user-space instructions until stopped;
    None where the machine cannot count them."""

    def __init__(self, pid, out):
        self.out = out
        self.proc = subprocess.Popen(['perf', 'stat', '-x', ',', '-e', 'instructions:u', '-p',
                                      str(pid), '-o', out], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait()
        for line in open(self.out):
            fields = line.strip().split(',')
            if len(fields) >= 3 and fields[2] == 'instructions:u':
                try:
                    return float(fields[0])
                except ValueError:
                    return None  # <not supported> / <not counted>
        return None


class TraceCounter:
    """Counts the instructions a qemu-user process executes, from its log
    (in_asm, exec and nochain) read from a pipe: each translated block's
    instruction lines, times each 'Trace' line naming its guest address."""

    def __init__(self, fifo):
        self.fifo = fifo
        self.counting = False
        self.count = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        sizes = {}  # guest address of a block -> its instructions
        block = None
        count = 0
        with open(self.fifo, 'rb', buffering=1 << 20) as log:
            for line in log:
                if line.startswith(b'Trace '):
                    block = None
                    if self.counting:
                        # Trace 0: HOST [CS_BASE/PC/FLAGS/CFLAGS]
                        pc = int(line.split(b'/', 2)[1], 16)
                        count += sizes.get(pc, 0)
                        self.count = count
                elif line.startswith(b'IN:'):
                    block = -1
                elif block is not None and line.startswith(b'0x'):
                    pc = int(line.split(b':', 1)[0], 16)
                    if block == -1:
                        block = pc
                        sizes[pc] = 0
                    sizes[block] += 1

    def window(self, on):
        if on:
            self.count = 0
        self.counting = on
        return self.count


def proc_status(pid):
    status = {}
    for line in open(f'/proc/{pid}/status'):
        key, _, value = line.partition(':')
        status[key] = value.strip()
    return status


def kib(value):
    return int(value.split()[0])


def run_one(client, label, env, build, url, ca, chunk_ms, args, work):
    cmd = client_command(client, args, url, ca, chunk_ms, args.seconds)
    trace = None
    if args.emulator:
        fifo = os.path.join(work, f'trace-{len(os.listdir(work))}')
        os.mkfifo(fifo)
        cmd = [args.emulator, '-d', 'in_asm,exec,nochain', '-D', fifo] + cmd
        trace = TraceCounter(fifo)
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    row = {'client': label, 'scheme': url.split(':')[0], 'chunk_ms': chunk_ms}
    perf = None
    for line in proc.stderr:
        if not line.startswith('phase '):
            sys.stderr.write(f'[{label}] {line}')
            continue
        name = line.split()[1]
        if name == 'connected':
            perf = Perf(proc.pid, os.path.join(work, 'perf-stream.txt')) if args.perf else None
            tasks = Tasks(proc.pid)
            if trace:
                trace.window(True)
        elif name == 'streamed':
            cpu_ms, switches, seconds = tasks.stop()
            instructions = perf.stop() if perf else None
            status = proc_status(proc.pid)
            row['threads'] = int(status['Threads'])
            row['rss_kib'] = kib(status['VmRSS'])
            row['hwm_kib'] = kib(status['VmHWM'])
            row['stream_s'] = seconds
            row['cpu_ms_per_s'] = cpu_ms / seconds
            row['switches_per_s'] = switches / seconds
            row['instructions_per_s'] = instructions / seconds if instructions else None
            if trace:
                # The client waits now: what it did in the window drains from the pipe.
                drained_by = time.monotonic() + 60
                last = -1
                while trace.count != last and time.monotonic() < drained_by:
                    last = trace.count
                    time.sleep(0.5)
                row['instructions_per_s'] = trace.window(False) / seconds
        elif name == 'quiet':
            # The last round's tail (the dialog's state, acknowledgements) first.
            time.sleep(args.settle)
            tasks = Tasks(proc.pid)
            time.sleep(args.idle)
            cpu_ms, switches, seconds = tasks.stop()
            row['idle_wakeups_per_s'] = switches / seconds
            row['idle_cpu_ms_per_s'] = cpu_ms / seconds
            row['idle_threads'] = int(proc_status(proc.pid)['Threads'])
        proc.send_signal(signal.SIGUSR2)
    out, _ = proc.communicate(timeout=30)
    try:
        summary = json.loads(out.strip().splitlines()[-1])
        answers = summary.get('answers')
        row['answers'] = len(answers) if isinstance(answers, list) else answers
    except (ValueError, IndexError):
        row['answers'] = None
    row['exit'] = proc.returncode
    return row


def fmt(value, digits=2):
    if value is None:
        return 'n/a'
    if isinstance(value, float):
        return f'{value:.{digits}f}'
    return str(value)


def perf_counts_instructions():
    try:
        out = subprocess.run(['perf', 'stat', '-x', ',', '-e', 'instructions:u', 'true'],
                             capture_output=True, text=True, timeout=30).stderr
    except (OSError, subprocess.TimeoutExpired):
        return False
    return any(line.split(',')[2:3] == ['instructions:u'] and line[:1].isdigit()
               for line in out.splitlines())


def main():
    args = parse_args()
    # Attached only where it counts something: attaching wakes the threads.
    args.perf = not args.emulator and perf_counts_instructions()
    if not args.perf and not args.emulator:
        print('device_case: perf cannot count instructions:u here (no PMU); '
              'see --emulator', file=sys.stderr)
    work = tempfile.mkdtemp(prefix='device-case-')
    service, port = start_service(
        args.service or os.path.join(args.build, 'service', 'zorvik-service'), work)
    cert = os.path.join(work, 'tls', 'cert.pem')
    rows = []
    try:
        clients = []
        for client in args.clients.split(','):
            clients.append((client, client, {}))
            if client == 'sdk':
                for spec in args.sdk_lib:
                    label, _, lib = spec.partition('=')
                    clients.append(('sdk', f'sdk {label}', {'LD_LIBRARY_PATH': lib}))
        for scheme in args.schemes.split(','):
            url = f'{scheme}://localhost:{port}/api-ws/v1/inference'
            ca = cert if scheme == 'wss' else ''
            for chunk_ms in [int(c) for c in args.chunks.split(',')]:
                for client, label, extra in clients:
                    env = dict(os.environ, ZORVIK_API_KEY=API_KEY, **extra)
                    if scheme == 'wss':
                        env['SSL_CERT_FILE'] = cert  # the SDK trusts the service's certificate
                    rows.append(run_one(client, label, env, args.build, url, ca, chunk_ms, args,
                                        work))
    finally:
        service.send_signal(signal.SIGTERM)
        service.wait(timeout=20)
    if args.json:
        with open(args.json, 'w') as f:
            json.dump(rows, f, indent=1)
    print('| scheme | chunk ms | client | CPU ms per conv-s | instructions per s | '
          'wake-ups/s streaming | wake-ups/s idle | CPU ms/s idle | threads | RSS KiB | '
          'peak RSS KiB | answers |')
    print('|---|---|---|---|---|---|---|---|---|---|---|---|')
    for r in rows:
        print(f"| {r['scheme']} | {r['chunk_ms']} | {r['client']} | {fmt(r.get('cpu_ms_per_s'))} | "
              f"{fmt(r.get('instructions_per_s'), 0)} | {fmt(r.get('switches_per_s'), 1)} | "
              f"{fmt(r.get('idle_wakeups_per_s'), 2)} | {fmt(r.get('idle_cpu_ms_per_s'), 3)} | "
              f"{fmt(r.get('threads'))} | {fmt(r.get('rss_kib'))} | {fmt(r.get('hwm_kib'))} | "
              f"{fmt(r.get('answers'))} |")


if __name__ == '__main__':
    main()
