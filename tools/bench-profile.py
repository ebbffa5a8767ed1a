#!/usr/bin/env python3
"""Where the instructions of one translation go: `make bench PROFILE=1`.

For each figure asked for, reads the callgrind dump of its counted loop (tools/bench.sh
writes one per loop, with --dump-instr=yes) and prints, per translation:
  - every function that ran, the driver's by name, with its own instructions;
  - within each driver function, the instructions of each source line, inlined code
    under the line of the function it came from (the bench build carries line tables);
  - the observable steps: each memory-mapped or port access, CPUID or MSR read, PCD or
    other firmware call the driver made, counted as one step (its cost in the host model
    is the model's, not the driver's), and the instructions left for the computation.

  bench-profile.py DUMP_DIR COUNT_OUT BINARY SOURCE_DIR FIGURE...
DUMP_DIR holds the dumps (cg.N); COUNT_OUT is what `prdxe_bench --count` printed (the
driver's text bounds, as loaded); FIGURE is a key such as box-17/2 or sideband-36/6.
"""
import collections
import glob
import os
import re
import subprocess
import sys

# The driver's processor primitives, each an observable step; in the host build they are
# the model's functions. Any other call from the driver's code out of it is a firmware call.
STEP_NAMES = {
    'MmioRead8': 'memory read', 'MmioRead16': 'memory read', 'MmioRead32': 'memory read',
    'MmioRead64': 'memory read', 'MmioWrite8': 'memory write', 'MmioWrite16': 'memory write',
    'MmioWrite32': 'memory write', 'MmioWrite64': 'memory write', 'IoRead8': 'port read',
    'IoRead16': 'port read', 'IoRead32': 'port read', 'IoWrite8': 'port write',
    'IoWrite16': 'port write', 'IoWrite32': 'port write', 'ReadCpuid': 'CPUID read',
    'ReadMsr': 'MSR read', 'ReadFlagsRegister': 'flags read',
    'InterruptsDisable': 'interrupts off', 'InterruptsEnable': 'interrupts on',
}


def parse_dump(path):
    """Per instruction address: (function, exclusive Ir); and the calls made: a list of
    (caller, callee, call-site address, count)."""
    names = {}
    costs = collections.defaultdict(int)
    owner = {}
    calls = []
    fn = None
    callee = None
    pending_call = None
    last = 0

    def name(kind, text):
        m = re.match(r'\((\d+)\)(?: (.*))?$', text)
        if not m:
            return text
        key = (kind, m.group(1))
        if m.group(2) is not None:
            names[key] = m.group(2)
        return names.get(key, text)

    def position(text):
        nonlocal last
        if text == '*':
            return last
        if text.startswith('+'):
            return last + int(text[1:])
        if text.startswith('-'):
            return last - int(text[1:])
        return int(text, 16)

    with open(path) as dump:
        for line in dump:
            line = line.rstrip('\n')
            if line.startswith('fn='):
                fn = name('fn', line[3:])
            elif line.startswith('cfn='):
                callee = name('fn', line[4:])
            elif line.startswith('calls='):
                pending_call = int(line.split()[0][6:])
            elif re.match(r'^(0x[0-9a-f]+|\+\d+|-\d+|\*)\s', line):
                fields = line.split()
                address = position(fields[0])
                last = address
                if pending_call is not None:
                    calls.append((fn, callee, address, pending_call))
                    pending_call = None
                    continue
                costs[address] += int(fields[-1])
                owner[address] = fn
    return costs, owner, calls


def find_dump(dump_dir, trigger):
    for path in glob.glob(os.path.join(dump_dir, 'cg.*')):
        with open(path) as dump:
            for line in dump:
                prefix = 'desc: Trigger: Client Request: '
                if line.startswith(prefix):
                    if line[len(prefix):].strip() == trigger:
                        return path
                    break
    return None


def symbolize(binary, addresses):
    """Address (link-time) -> list of (function, file, line), innermost first."""
    if not addresses:
        return {}
    text = '\n'.join('0x%x' % a for a in addresses) + '\n'
    out = subprocess.run(['llvm-symbolizer', '--inlining', '--demangle', '--obj=' + binary],
                         input=text, capture_output=True, text=True, check=True).stdout
    result = {}
    blocks = out.strip('\n').split('\n\n')
    for address, block in zip(addresses, blocks):
        lines = block.split('\n')
        frames = []
        for index in range(0, len(lines) - 1, 2):
            function = lines[index]
            where = lines[index + 1].rsplit(':', 2)
            frames.append((function, where[0], int(where[1]) if len(where) > 1 else 0))
        result[address] = frames
    return result


def source_line(source_dir, path, number, cache={}):
    if path not in cache:
        try:
            with open(path if os.path.isabs(path) else os.path.join(source_dir, path)) as f:
                cache[path] = f.read().split('\n')
        except OSError:
            cache[path] = []
    lines = cache[path]
    return lines[number - 1].strip() if 0 < number <= len(lines) else ''

# The inline answers of processor identification and of the socket's die record: the
# questions the handlers ask on every call.
QUESTIONS = {
    'CpuIdRecordInPlace', 'ReadCpuInfoHobRecord', 'IsCpuIdRecordValid', 'CurrentCpuIdRecord',
    'SidebandCpuTypeOf', 'IsCpuTypeAndRevision', 'GetSiliconDataRegion', 'SocketDieRecord',
    'GetSocketDieCategory', 'GetSocketDieSubcategory', 'GetSocketInstanceId',
}


def short(name):
    name = name.replace('(anonymous namespace)::', '')
    return re.sub(r'\(.*$', '', name)


def main():
    dump_dir, count_out, binary, source_dir = sys.argv[1:5]
    figures = sys.argv[5:]
    with open(count_out) as out:
        text = next(l.split() for l in out if l.startswith('text '))
    text_lo, text_hi = int(text[1], 16), int(text[2], 16)
    # Load address of the binary: the text bounds as loaded against the symbol's value.
    symbol = subprocess.run(['llvm-nm', binary], capture_output=True, text=True,
                            check=True).stdout
    link_lo = int(re.search(r'^([0-9a-f]+) \w __start_prdxe_text$', symbol, re.M).group(1), 16)
    load_base = text_lo - link_lo
    source_dir = os.path.abspath(source_dir)

    for figure in figures:
        engine = find_dump(dump_dir, 'engine %s 4096' % figure)
        compose = find_dump(dump_dir, 'compose %s 4096' % figure)
        if engine is None or compose is None:
            print('no counted loop for %s' % figure)
            continue
        costs, owner, calls = parse_dump(engine)
        compose_costs, _, _ = parse_dump(compose)
        per = 4096.0
        total = sum(costs.values()) / per
        composition = sum(compose_costs.values()) / per
        driver = {a: c for a, c in costs.items() if text_lo <= a < text_hi}
        frames = symbolize(binary, sorted(a - load_base for a in driver))
        print()
        print('== %s: %.1f instructions per translation (inline composition %.1f, overhead %+.1f)'
              % (figure, total, composition, total - composition))

        # Functions by address, each with its own instructions.
        by_function = {}
        for address in sorted(costs):
            by_function.setdefault(owner[address], []).append(address)
        order = list(by_function)
        outside = [f for f in order if not any(text_lo <= a < text_hi for a in by_function[f])]
        inside = [f for f in order if f not in outside]
        inside_set = set(inside)
        frame = find_dump(dump_dir, 'frame loop 4096')
        frame_cost = sum(parse_dump(frame)[0].values()) / per if frame else 0
        for function in outside:
            cost = sum(costs[a] for a in by_function[function]) / per
            if cost >= 0.05:
                print('  %6.1f  %s (the benchmark\'s loop, %.1f, and its call through the routine '
                      'table)' % (cost, short(function), frame_cost))
        questions = 0
        for function in inside:
            addresses = by_function[function]
            cost = sum(costs[a] for a in addresses) / per
            if cost < 0.05:
                continue
            print('  %6.1f  %s' % (cost, short(function)))
            lines = collections.OrderedDict()
            for address in addresses:
                chain = frames.get(address - load_base, [])
                if not chain:
                    key = ('?', 0, '')
                else:
                    inner = chain[0]
                    key = (os.path.relpath(inner[1], source_dir) if os.path.isabs(inner[1])
                           else inner[1], inner[2], short(inner[0]))
                lines[key] = lines.get(key, 0) + costs[address]
            for (path, number, inlined), cost in lines.items():
                if cost / per < 0.05:
                    continue
                if inlined in QUESTIONS:
                    questions += cost
                where = '%s:%d' % (path, number)
                note = '' if inlined == short(function) else ' [%s]' % inlined
                print('          %5.1f  %-38s %s%s' % (cost / per, where,
                                                    source_line(source_dir, path, number)[:64],
                                                    note))

        # Observable steps: calls out of the driver's code, each a fixed cost.
        steps = collections.Counter()
        for caller, callee, site, count in calls:
            if not (text_lo <= site < text_hi):
                continue
            if callee in inside_set:
                continue
            kind = STEP_NAMES.get(short(callee), 'firmware call %s' % short(callee))
            steps[kind] += count
        listed = ', '.join('%s %.2f' % (k, v / per) for k, v in sorted(steps.items())
                           if v / per >= 0.005)
        print('  observable steps per translation: %s' % (
            listed or 'none (no memory-mapped or port access, CPUID or MSR read, PCD or other '
            'firmware call)'))
        print('  of the driver\'s %.1f instructions, %.1f answer the processor and die questions '
              'asked on every call' % (sum(driver.values()) / per, questions / per))


if __name__ == '__main__':
    main()
