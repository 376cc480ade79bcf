#!/bin/sh
# Builds bench/kernel-steps.cpp with R's own compiler and flags and writes
# what each step of the kernels costs per byte on this CPU: the time from
# a run pinned to one CPU, and, where valgrind is installed, the
# instructions each step executes (callgrind): all of them, those on
# 256-bit registers, and the multiply-adds and shuffles among these.
# python3 writes the table. Run from the package root:
#   sh bench/kernel-steps.sh [output.md]
# writes KERNEL-STEPS.md into this CPU's folder of bench/results/ (named as
# bench/run.R names it) unless given another file.
set -eu
root=$(pwd)
out=${1:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cxx=$(R CMD config CXX)
flags=$(R CMD config CXXFLAGS)
# shellcheck disable=SC2086
$cxx $flags -DNDEBUG -I"$root/src" "$root/bench/kernel-steps.cpp" "$root/src/fast-feed.cpp" \
  "$root/src/thread-pool.cpp" "$root/src/feed-route.cpp" "$root/src/kernel-sets.cpp" \
  "$root/src/kernel-fit.cpp" "$root"/src/kernels-*.cpp -pthread -o "$work/kernel-steps"
cpu=$(grep -m1 "model name" /proc/cpuinfo | sed "s/.*: //")
family=$(grep -m1 'cpu family' /proc/cpuinfo | sed 's/.*: //')
model=$(grep -m1 '^model[[:space:]]' /proc/cpuinfo | sed 's/.*: //')
first_cpu=$(taskset -cp $$ | sed 's/.*: //; s/[-,].*//')
# Three runs, each cell the fastest: a virtual CPU now and then runs
# slower for a while.
for run in 1 2 3; do
  taskset -c "$first_cpu" "$work/kernel-steps" >"$work/times.$run.tsv"
done
cp "$work/times.1.tsv" "$work/times.tsv"

if [ -z "$out" ]; then
  vendor=$(grep -m1 'vendor_id' /proc/cpuinfo | sed 's/.*: //; s/^Authentic//; s/^Genuine//' | tr 'A-Z' 'a-z')
  widest=$(tail -n +2 "$work/times.tsv" | head -n 1 | cut -f1)
  dir="$root/bench/results/$vendor-family$family-model$model-$widest"
  mkdir -p "$dir"
  out="$dir/KERNEL-STEPS.md"
fi

reps=2100
if command -v valgrind >/dev/null 2>&1 && command -v objdump >/dev/null 2>&1; then
  objdump -d --no-show-raw-insn "$work/kernel-steps" >"$work/disassembly"
  for set in $(tail -n +2 "$work/times.tsv" | cut -f1); do
    for step in prepare step0 step1 step2 step3 step4 step5 step6 step7 step8 finish whole serial stretch; do
      for n in 0 $reps; do
        valgrind --tool=callgrind --dump-instr=yes --callgrind-out-file="$work/cg.$set.$step.$n" \
          "$work/kernel-steps" "$set" "$step" "$n" >/dev/null 2>&1 || true
      done
    done
  done
fi

python3 - "$work" "$reps" "$cpu" "$family" "$model" >"$out" <<'EOF'
import os, re, sys
work, reps, cpu, family, model = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
block = 4096
lines = open(os.path.join(work, "times.tsv")).read().split("\n")
header = lines[0].split("\t")
times = {}
for run in (1, 2, 3):
    for line in open(os.path.join(work, "times.%d.tsv" % run)).read().split("\n")[1:]:
        if not line:
            continue
        cells = line.split("\t")
        row = times.setdefault(cells[0], {})
        for step, cell in zip(header[1:], cells[1:]):
            if cell != "NA" and (step not in row or float(cell) < float(row[step])):
                row[step] = cell
            elif cell == "NA":
                row[step] = cell
steps = header[1:]

# Each instruction's mnemonic and whether it names a ymm register.
kinds = {}
dis = os.path.join(work, "disassembly")
if os.path.exists(dis):
    for line in open(dis):
        m = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)", line)
        if m:
            kinds[int(m.group(1), 16)] = (m.group(2), "%ymm" in m.group(3))

# The 256-bit instructions that move bytes across a register's elements,
# which run on fewer of a CPU's vector pipes than plain arithmetic does.
shuffles = {"vpshufb", "vpunpcklbw", "vpunpckhbw", "vpunpcklwd", "vpunpckhwd",
            "vpunpckldq", "vpunpckhdq", "vpunpcklqdq", "vpunpckhqdq", "vpermq",
            "vperm2i128", "vinserti128", "vextracti128", "vpalignr", "vpmovmskb",
            "vpmovzxbw", "vpmovsxdq", "vpmovzxdq"}

def counts(path):
    # Executed instructions by address, from a callgrind file written with
    # --dump-instr=yes (positions: instr line; an address may be relative
    # to the one before it).
    total, wide, madd, shuffle = 0, 0, 0, 0
    last = 0
    in_body = False
    skip_next = False
    for line in open(path):
        if line.startswith("positions:"):
            in_body = True
            continue
        if line.startswith("calls="):
            # The next line is the call's inclusive cost, which the
            # callee's own lines count already; its address still moves
            # the position.
            skip_next = True
            continue
        m = re.match(r"^(0x[0-9a-f]+|\+[0-9]+|-[0-9]+|\*)\s+(\S+)\s+(\d+)", line)
        if not m or not in_body:
            continue
        a = m.group(1)
        if a.startswith("0x"): addr = int(a, 16)
        elif a == "*": addr = last
        else: addr = last + int(a)
        last = addr
        if skip_next:
            skip_next = False
            continue
        n = int(m.group(3))
        total += n
        kind = kinds.get(addr)
        if kind and kind[1]:
            wide += n
            if kind[0] == "vpmaddwd": madd += n
            elif kind[0] in shuffles: shuffle += n
    return total, wide, madd, shuffle

def per_byte(set_name, step):
    base = os.path.join(work, "cg.%s.%s.0" % (set_name, step))
    full = os.path.join(work, "cg.%s.%s.%d" % (set_name, step, reps))
    if not (os.path.exists(base) and os.path.exists(full)):
        return None
    c0, c1 = counts(base), counts(full)
    return [(b - a) / reps / block for a, b in zip(c0, c1)]

print("# The kernels' steps, per byte, on %s (family %s, model %s)" % (cpu, family, model))
print()
print("One 4 KB block in the first-level cache, each step run alone (bench/kernel-steps.sh).")
print("Times are the fastest of 3 x 9 runs of 4000 on one CPU; instructions are counted by")
print("callgrind: all of them, those on 256-bit registers, and of these the multiply-adds")
print("(vpmaddwd) and the shuffles (vpshufb, unpacks, permutes, moves of masks). The serial step takes two")
print("dependent instructions a byte in each lane (an XOR and a 3-cycle multiply), about")
print("4 cycles a byte, so cycles per byte below are ns per byte times 4 over its time.")
print("`whole` is the fused call of a block that one thread makes; `stretch` is three blocks")
print("step by step, as a thread of the pool runs its stretch, without the waits, per byte.")
print()
for set_name in times:
    serial = float(times[set_name]["serial"])
    print("## %s" % set_name)
    print()
    print("| step | ns/byte | cycles/byte | instructions/byte | 256-bit | multiply-adds | shuffles |")
    print("|---|---|---|---|---|---|---|")
    for step in steps:
        t = times[set_name][step]
        if t == "NA":
            continue
        ns = float(t)
        ins = per_byte(set_name, step)
        ins_text = ["%.3f" % v for v in ins] if ins else [""] * 4
        print("| %s | %.3f | %.2f | %s |" % (step, ns, 4 * ns / serial, " | ".join(ins_text)))
    print()
EOF
echo "Wrote $out" >&2
