#!/usr/bin/env bash
# New files made through the File store: new products (each a control file of its own) in a
# products folder that holds FILE_MAKES_OTHERS (20,000) other product files beside the same in
# an empty one, then 12 writers beside one, in the full folder: 12 threads sharing one backend
# (as a server's workers) beside one thread, and 12 processes beside one, each side making the
# same number of products. Every side is a whole process (bench/file_makes, or a shell that
# starts 12 of them); pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS,
# VEMO_BENCH_CPUS). Before each run the products a previous run made go (untimed), so each run
# meets the same folder; after it, the output must say every product was made, every one of
# their files must be there, not empty, and no temporary may be left in the folder.
# Usage: bench/compare_file_makes.sh [BUILD_DIR]   (default build-rel)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
[[ -x $build/bench/file_makes ]] || {
  echo "$build/bench/file_makes is missing: build the benchmarks (a RelWithDebInfo tree)" >&2
  exit 2
}
bench=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/vemo_bench_file_makes.XXXXXX")
trap 'rm -rf "$dir"' EXIT
export VEMO_HOST_ID=srv.bench.local
/usr/bin/python3 - "$bench" "$build/bench/file_makes" "$dir" "${FILE_MAKES_OTHERS:-20000}" \
  "${FILE_MAKES_COUNT:-600}" <<'PY'
import os, shutil, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs

makes, work, others, count = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
writers = 12
trees = {}
for name in ("empty", "full"):
    base = os.path.join(work, name, "config")
    for d in ("clients", "depots", "products", "audit", "templates"):
        os.makedirs(os.path.join(base, d))
    trees[name] = base
# The other files of the full folder: copies of a control file that the store wrote itself.
subprocess.run([makes, trees["empty"], work + "/keys", "seed", "1", "1"], check=True,
               stdout=subprocess.DEVNULL)
seed = os.path.join(trees["empty"], "products", "seed0_1.0-1.localboot")
for i in range(others):
    shutil.copyfile(seed, os.path.join(trees["full"], "products", f"other{i}_1.0-1.localboot"))
os.remove(seed)
print(f"{count} new products a run; {others} other files in the full folder; {os.cpu_count()} cores")


def made_names(prefixes, per):
    return [f"{p}{i}_1.0-1.localboot" for p in prefixes for i in range(per)]


def side(name, tree, argv, prefixes, per):
    products = os.path.join(trees[tree], "products")
    names = made_names(prefixes, per)

    def prepare():
        for n in names:
            try:
                os.remove(os.path.join(products, n))
            except FileNotFoundError:
                pass

    def check(out):
        said = sum(int(line.split()[1]) for line in out.decode().splitlines())
        if said != len(names):
            raise SystemExit(f"{name}: made {said}, not {len(names)}")
        for n in names:
            if os.path.getsize(os.path.join(products, n)) == 0:
                raise SystemExit(f"{name}: {n} is empty")
        hidden = [e for e in os.listdir(products) if e.startswith(".")]
        if hidden:
            raise SystemExit(f"{name}: temporaries left: {hidden[:5]}")

    return pairs.Side(name, argv, prepare=prepare, check=check, cwd=work)


def one(tree, threads=1, prefix="n", per=count):
    return [makes, trees[tree], work + "/keys", prefix, str(per), str(threads)]


def many(tree):
    per = count // writers
    script = " ".join(f"'{a}'" for a in one(tree, 1, "PREFIX", per))
    starts = " & ".join(script.replace("PREFIX", f"w{w}-") for w in range(writers))
    return ["bash", "-c", f"{starts} & wait"], [f"w{w}-" for w in range(writers)], per


ratio = pairs.compare(f"new products, {others} other files in the folder beside none",
                      side("full folder", "full", one("full"), ["n"], count),
                      side("empty folder", "empty", one("empty"), ["n"], count),
                      per=(count, "product"))
print(f"  rate in the full folder / rate in the empty one: {ratio:.2f}")
ratio = pairs.compare(f"{writers} threads of one backend beside one thread, full folder",
                      side(f"{writers} threads", "full", one("full", writers), ["n"], count),
                      side("1 thread", "full", one("full"), ["n"], count),
                      per=(count, "product"))
print(f"  new files a second, {writers} threads / one: {ratio:.2f}")
argv, prefixes, per = many("full")
ratio = pairs.compare(f"{writers} processes beside one, full folder",
                      side(f"{writers} processes", "full", argv, prefixes, per),
                      side("1 process", "full", one("full", 1, "n", per * writers), ["n"],
                           per * writers),
                      per=(per * writers, "product"))
print(f"  new files a second, {writers} processes / one: {ratio:.2f}")
PY
