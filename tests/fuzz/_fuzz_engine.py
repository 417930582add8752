"""Fuzzing of every callable of both native modules.

Callables are found by walking the module tree: each submodule's `__all__`,
each class there (its constructor, methods and attributes). A function that
lands in a submodule joins without any code here; `_fuzz_seeds.py` may give
valid arguments for the mutations to start from, which lets them reach past
the argument checks of functions whose arguments the type probe cannot guess.

For every callable the engine first probes argument types: the conversion
error of a call names the parameter it failed on, so it tries plain candidates
for that parameter until the error moves on (or the call gets past the
conversions). From those typed arguments (or the seed) every case mutates one
to three arguments into hostile values: empty, huge, negative, NaN and inf
values; wrong dtypes and dimensions; non-contiguous, negative-stride,
misaligned, read-only, big-endian arrays; the same array in two places; lists,
None, huge integers, odd strings. Each case has its own generator, seeded by
(seed, callable, case number), so any case can be replayed alone.

`run_campaign` splits the callables into batches, each run in a child process
(this file run with --batch) under an address-space limit; the child logs every
call before making it, so the parent, seeing it die or stall, knows which
callable and arguments did it, reports them, and restarts the batch after the
culprit. Run without --batch, this file runs a campaign and prints its report;
with --only and --case it replays one case in-process.
"""
import argparse
import json
import os
import resource
import signal
import subprocess
import sys
import threading
import time
import types
import zlib
from dataclasses import dataclass, field

import numpy as np

MODULES = ("quorvane.native._lib", "ostrel.native._lib")
HERE = os.path.dirname(os.path.abspath(__file__))

# ---------------------------------------------------------------------------
# Discovery


@dataclass
class Target:
    name: str  # "quorvane.native._lib.ms.amean1", "...CandidateBatch.__new__", "...SpectraIndex.get_dense"
    kind: str  # function | constructor | method | attributes
    obj: object  # the function, the class, or the class for a method / attributes
    attr: str = ""  # method name
    params: list = field(default_factory=list)  # [(name, required)]


def parse_signature(text):
    """[(name, required)] from a text signature "(a, b=1)" / "($self, a)"."""
    if not text:
        return []
    inner = text.strip()[1:-1].strip()
    out = []
    for part in filter(None, (p.strip() for p in inner.split(","))):
        if part.startswith("$") or part in ("/", "*"):
            continue
        name, eq, _ = part.partition("=")
        out.append((name.strip(), not eq))
    return out


def _walk(module, prefix, out, seen):
    for name in getattr(module, "__all__", []):
        obj = getattr(module, name, None)
        qual = f"{prefix}.{name}"
        if isinstance(obj, types.ModuleType):
            if id(obj) not in seen:
                seen.add(id(obj))
                _walk(obj, qual, out, seen)
        elif isinstance(obj, type):
            sig = getattr(obj, "__text_signature__", None)
            if sig is not None:
                out.append(Target(f"{qual}.__new__", "constructor", obj, params=parse_signature(sig)))
            for attr, member in sorted(vars(obj).items()):
                if attr.startswith("__"):
                    continue
                if callable(member):
                    out.append(Target(f"{qual}.{attr}", "method", obj, attr,
                                      parse_signature(getattr(member, "__text_signature__", None))))
            out.append(Target(f"{qual}.<attributes>", "attributes", obj))
        elif callable(obj):
            text = getattr(obj, "__text_signature__", None)
            if text is None and hasattr(obj, "__code__"):  # a Python function
                import inspect
                text = str(inspect.signature(obj))
            out.append(Target(qual, "function", obj, params=parse_signature(text)))


def discover(extra=()):
    """Every callable of both modules; `extra` files (Python modules given by
    path, used to test the engine itself) join under their file name."""
    import importlib
    import importlib.util
    out, seen = [], set()
    for m in MODULES:
        _walk(importlib.import_module(m), m, out, seen)
    for path in extra:
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        _walk(module, name, out, seen)
    return out


# ---------------------------------------------------------------------------
# Values

DTYPES = [np.float64, np.float32, np.int64, np.int32, np.uint32, np.uint64, np.uint16, np.uint8, np.int8,
          np.int16, np.bool_, np.complex64]
HUGE_INTS = [0, 1, -1, 2, 7, 2**31 - 1, 2**31, -2**31, 2**32, 2**32 + 1, 2**53 + 1, 2**61, 2**62, 2**63 - 1,
             -2**63, 2**63, 2**64 - 1, 2**64, -2**64, 10**30, True, False]
ODD_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, float("nan"), float("inf"), float("-inf"), 1e308, -1e308, 5e-324,
              3.4e38, 1e-45, 2.0**63, -2.0**63]
ODD_STRINGS = ["", "A", "PEPTIDE", "x" * 4097, "\x00", "\udcff", "é", "[UNIMOD:1]", "(", "_PEPK_", "b", "y",
               "NH3", "euclidean", "cosine", "-", "1", "nan", " ", "\n"]


if "asan" in os.environ.get("LD_PRELOAD", ""):
    # Under the sanitizer a request of a few GB aborts instead of raising
    # MemoryError; the plain builds cover these sizes, here they cost restarts.
    HUGE_INTS = [v for v in HUGE_INTS if not 2**31 <= abs(v) < 2**63 - 1]


class Values:
    """Generates argument values from one case's generator."""

    def __init__(self, rng, instances):
        self.rng = rng
        self.instances = instances  # [instance] of the module's classes, made so far

    def pick(self, seq):
        return seq[int(self.rng.integers(len(seq)))]

    def content(self, dtype, shape, mode):
        rng, n = self.rng, int(np.prod(shape))
        dt = np.dtype(dtype)
        if dt.kind == "b":
            return rng.integers(0, 2, n).astype(bool).reshape(shape)
        if mode == "plain":  # small non-negative values: valid indices, sorted-ish data
            if dt.kind in "iu":
                return np.sort(rng.integers(0, 4, n)).astype(dt).reshape(shape)
            return np.sort(rng.uniform(0, 4, n)).astype(dt).reshape(shape)
        if dt.kind in "iu":
            info = np.iinfo(dt)
            pool = np.array([0, 1, 2, info.max, info.min, info.max // 2, -1 if info.min < 0 else 3], dtype=object)
            vals = [pool[int(i)] for i in rng.integers(0, len(pool), n)]
            return np.array(vals, dtype=object).astype(dt).reshape(shape)
        pool = np.array(ODD_FLOATS + [rng.normal()], dtype=np.float64)
        vals = pool[rng.integers(0, len(pool), n)]
        with np.errstate(all="ignore"):
            if dt.kind == "c":
                return (vals + 1j * pool[rng.integers(0, len(pool), n)]).astype(dt).reshape(shape)
            return vals.astype(dt).reshape(shape)

    def shape(self, ndim, like=None):
        rng = self.rng
        if like is not None and rng.random() < 0.5 and np.prod(like, dtype=np.int64) <= 4096:
            return tuple(int(s) for s in like)
        sizes = [0, 1, 1, 2, 2, 3, 4, 5, 8, 17, 64]
        while True:  # at most 4096 elements: the values stay cheap to make
            shape = tuple(int(self.pick(sizes)) for _ in range(ndim))
            if np.prod(shape, dtype=np.int64) <= 4096:
                return shape

    def layout(self, a, how):
        """a re-laid out in memory (the values stay those of a)."""
        if how == "fortran":
            return np.asfortranarray(a)
        if how == "reversed" and a.ndim:
            out = np.empty(a.shape, a.dtype)[tuple(slice(None, None, -1) for _ in range(a.ndim))]
            out[...] = a
            return out
        if how == "strided" and a.ndim:
            big = np.empty(a.shape[:-1] + (a.shape[-1] * 2,), a.dtype)
            v = big[..., ::2]
            v[...] = a
            return v
        if how == "misaligned":
            buf = np.zeros(a.nbytes + a.itemsize + 1, np.uint8)
            m = np.ndarray(a.shape, a.dtype, buf.data, offset=1)
            m[...] = a
            return m
        if how == "readonly":
            a = a.copy()
            a.flags.writeable = False
            return a
        if how == "bigendian":
            return a.astype(a.dtype.newbyteorder(">"))
        if how == "broadcast" and a.ndim:
            return np.broadcast_to(a[(slice(0, 1),) * a.ndim] if a.size else a, a.shape)
        if how == "zero_d":
            return np.array(a.flat[0] if a.size else 0, a.dtype)
        return a

    LAYOUTS = ["contiguous"] * 6 + ["fortran", "reversed", "strided", "misaligned", "readonly", "bigendian",
                                    "broadcast", "zero_d"]

    def array(self, dtype, ndim, like_shape=None, layout=None):
        shape = self.shape(ndim, like_shape)
        mode = "plain" if self.rng.random() < 0.6 else "hostile"
        a = self.content(dtype, shape, mode)
        return self.layout(a, layout or self.pick(self.LAYOUTS))

    def hostile(self):
        """Any value at all."""
        r = self.rng.random()
        if r < 0.2:
            return self.pick(HUGE_INTS)
        if r < 0.3:
            return self.pick(ODD_FLOATS)
        if r < 0.4:
            return self.pick(ODD_STRINGS)
        if r < 0.7:
            return self.array(self.pick(DTYPES), int(self.rng.integers(0, 6)))
        if r < 0.75 and self.instances:
            return self.pick(self.instances)
        others = [None, [], [1, 2], [None], (), {}, b"", b"\x00\xff" * 9, [np.zeros(2)], [[1.0, 2.0]], object(),
                  np.float64(1.5), np.int64(3), 1 + 2j, [np.zeros(3, np.float32)] * 2, ("a", "b"), ["b", "y"]]
        return self.pick(others)

    def mutate(self, value, others):
        """A hostile variant of one argument value (others: the case's other values)."""
        rng = self.rng
        r = rng.random()
        if r < 0.12:
            return self.hostile()
        arrays = [o for o in others if isinstance(o, np.ndarray) and o is not value]
        if isinstance(value, np.ndarray):
            if r < 0.2 and arrays:
                return self.pick(arrays)  # the same array as another argument
            if r < 0.3:  # wrong dtype or dimensions
                return self.array(self.pick(DTYPES), max(0, value.ndim + int(rng.integers(-1, 2))), value.shape)
            if r < 0.5:
                return self.layout(value.copy(), self.pick(self.LAYOUTS))
            return self.array(value.dtype.newbyteorder("="), value.ndim, value.shape if r < 0.75 else None)
        if isinstance(value, bool):
            return self.pick([not value, 2, None, 1.0])
        if isinstance(value, int):
            return self.pick(HUGE_INTS) if r < 0.8 else value + int(rng.integers(-3, 4))
        if isinstance(value, float):
            return self.pick(ODD_FLOATS + [2**63, -1])
        if isinstance(value, str):
            return self.pick(ODD_STRINGS)
        if isinstance(value, (list, tuple)):
            items = list(value)
            if items and r < 0.6:
                i = int(rng.integers(len(items)))
                items[i] = self.mutate(items[i], items)
            elif r < 0.8:
                items = items[: int(rng.integers(0, len(items) + 1))]
            else:
                items = items + items[:1]
            return type(value)(items) if isinstance(value, tuple) else items
        return self.hostile()


def fresh(value):
    """A copy of an argument value that a call may write without touching the seed."""
    if isinstance(value, np.ndarray):
        if not value.flags.writeable or value.base is not None and not value.flags.owndata:
            return value  # layouts made on purpose (views, read-only) keep their layout
        return value.copy(order="K")
    if isinstance(value, (list, tuple)):
        items = [fresh(v) for v in value]
        return type(value)(items) if isinstance(value, tuple) else items
    return value


def describe(value, depth=0):
    """A short text for an argument value."""
    if isinstance(value, np.ndarray):
        f = value.flags
        tags = [t for t, on in (("C", f.c_contiguous), ("F", f.f_contiguous), ("misaligned", not f.aligned),
                                ("readonly", not f.writeable)) if on]
        head = np.array2string(value.ravel()[:4], threshold=4) if value.size else "[]"
        return f"ndarray({value.dtype.str}, shape={value.shape}, strides={value.strides}, {'/'.join(tags)}, {head})"
    if isinstance(value, (list, tuple)) and depth < 2:
        inner = ", ".join(describe(v, depth + 1) for v in list(value)[:6])
        more = ", ..." if len(value) > 6 else ""
        return f"[{inner}{more}]" if isinstance(value, list) else f"({inner}{more})"
    text = repr(value)
    return text if len(text) < 80 else text[:77] + "..."


# ---------------------------------------------------------------------------
# One batch (run in a child process)

# Plain values tried, in this order, when probing a parameter's type.
CANDIDATES = [lambda: 0.5, lambda: 2, lambda: "PEPTIDE", lambda: "A", lambda: True] + [
    (lambda d=d, n=n: np.ones((3,) * n, d)) for d in DTYPES for n in (1, 2, 3, 4, 5)] + [
    (lambda d=d: [np.arange(3).astype(d), np.arange(2).astype(d)]) for d in DTYPES] + [
    lambda: ["b", "y"], lambda: b"\x00" * 16, lambda: None]


def load_seeds():
    sys.path.insert(0, HERE)
    try:
        import _fuzz_seeds
    finally:
        sys.path.pop(0)
    return _fuzz_seeds.SEEDS


class Batch:
    def __init__(self, seed, log_fd):
        self.seed = seed
        self.log_fd = log_fd
        self.instances = []  # instances of the modules' classes met in results
        self.findings = []  # calls that raised SystemError: a fault of the binding layer
        self.outcomes = {}
        self.classes = set()  # the modules' classes, while instances are collected
        self.pos = -1  # position of the running case in the batch's schedule

    def log(self, target, case, args):
        if self.log_fd is not None:
            line = json.dumps({"target": target, "case": case, "pos": self.pos,
                               "args": [describe(a) for a in args]})
            os.write(self.log_fd, (line + "\n").encode())

    def collect(self, value):
        if isinstance(value, tuple):
            for v in value:
                self.collect(v)
        elif type(value) in self.classes:
            if sum(type(x) is type(value) for x in self.instances) < 4:  # a few of each class
                self.instances.append(value)

    @staticmethod
    def invoke(t, args, instance):
        if t.kind in ("function", "constructor"):
            return t.obj(*args)
        if t.kind == "method":
            return getattr(instance, t.attr)(*args)
        return [getattr(instance, a, None) for a in dir(instance) if not a.startswith("__")]

    def call(self, t, case, args, instance=None, record=True):
        """One call, logged before it is made; returns (returned, result or exception)."""
        self.log(t.name, case, args)
        try:
            value = self.invoke(t, args, instance)
        except SystemError as e:  # an error set without a NULL result, or none set with one
            self.findings.append({"target": t.name, "case": case, "args": [describe(a) for a in args],
                                  "error": f"SystemError: {e}"})
            return False, e
        except KeyboardInterrupt:
            raise
        except BaseException as e:  # noqa: BLE001 - any exception, the panic included, is a sound outcome
            if record:
                key = f"{t.name}: {type(e).__name__}"
                self.outcomes[key] = self.outcomes.get(key, 0) + 1
            return False, e
        if record:
            key = f"{t.name}: returned"
            self.outcomes[key] = self.outcomes.get(key, 0) + 1
        self.collect(value)
        return True, value

    def probe(self, t, instance=None):
        """Typed values for the required parameters. A conversion failure carries
        the note naming its parameter, so each round calls with the values so far
        and, for the parameter named, tries candidates until the note moves on
        (any conversion order works). None where nothing converts."""
        names = [n for n, required in t.params if required]
        args = [None] * len(names)
        tried = [0] * len(names)
        pool = CANDIDATES + [lambda x=x: x for x in self.instances]
        for _round in range(len(names) * len(pool) + 1):
            ok, res = self.call(t, "probe", [fresh(a) for a in args], instance, record=False)
            notes = [] if ok else getattr(res, "__notes__", [])
            failed = [i for i, n in enumerate(names) if f"while processing '{n}'" in notes]
            if not failed:
                break
            i = failed[0]
            if tried[i] >= len(pool):
                break
            args[i] = pool[tried[i]]()
            tried[i] += 1
        return args

    def case(self, t, base, case, instances):
        rng = np.random.default_rng([self.seed, zlib.crc32(t.name.encode()), case])
        vals = Values(rng, self.instances)
        args = [fresh(a) for a in base]
        n_optional = len(t.params) - len(base)
        if n_optional and rng.random() < 0.3:
            args += [vals.hostile() for _ in range(int(rng.integers(1, n_optional + 1)))]
        if args and rng.random() < 0.97:
            for _ in range(int(rng.integers(1, 4))):
                i = int(rng.integers(len(args)))
                args[i] = vals.mutate(args[i], args)
        if rng.random() < 0.03:  # a wrong number of arguments
            args = args[:-1] if args and rng.random() < 0.5 else args + [vals.hostile()]
        instance = instances[int(rng.integers(len(instances)))] if instances else None
        self.call(t, case, args, instance)


BLOCK = 20  # cases of one callable in a row; callables take turns, so a time cut leaves each a share


def run_batch(opts):
    log_fd = os.open(opts.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644) if opts.log else None
    if opts.memory_mb and "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (opts.memory_mb << 20, opts.memory_mb << 20))
    deadline = time.monotonic() + opts.seconds
    seeds = load_seeds()
    batch = Batch(opts.seed, log_fd)
    targets = discover(opts.extra)
    excluded = set(opts.exclude)  # kept in the schedule, so positions stay those of the first run
    batch.classes = {t.obj for t in targets if t.kind == "attributes"}
    # Typed arguments for every constructor and function, made once by every
    # batch: their results stock the instance pool the methods are called on
    # (the pool is fixed from here, so any case can be replayed alone).
    bases = {}
    for t in targets:
        if t.name in excluded:
            bases[t.name] = []
        elif t.kind in ("constructor", "function"):
            bases[t.name] = list(seeds[t.name]()) if t.name in seeds else batch.probe(t)
            batch.call(t, "base", [fresh(a) for a in bases[t.name]], record=False)
    mine = [t for i, t in enumerate(targets) if i % opts.batches == opts.batch]
    if opts.only:  # one callable, or (ending in '.') every callable under a prefix
        mine = [t for t in mine if t.name == opts.only or opts.only.endswith(".") and t.name.startswith(opts.only)]
    pools, done = {}, {}
    for t in mine:
        pools[t.name] = [x for x in batch.instances if isinstance(x, t.obj)] if t.kind in ("method",
                                                                                          "attributes") else []
        if t.kind in ("method", "attributes") and not pools[t.name]:
            done[t.name] = 0  # no instance to call it on
        elif t.name not in bases:
            bases[t.name] = list(seeds[t.name]()) if t.name in seeds else batch.probe(t, pools[t.name][0])
    batch.classes = set()
    live = [t for t in mine if t.name in bases]
    if opts.case is not None:
        n_cases, at = len(live), lambda pos: (live[pos], opts.case)
    else:  # blocks of BLOCK cases (the count rounded up to whole blocks), callables in turn
        n_cases = -(-opts.cases // BLOCK) * BLOCK * len(live)

        def at(pos):
            block, rest = divmod(pos, BLOCK * len(live))
            return live[rest // BLOCK], block * BLOCK + rest % BLOCK
    for pos in range(opts.skip, n_cases):
        if time.monotonic() > deadline:
            break
        t, case = at(pos)
        if t.name in excluded:
            continue
        batch.pos = pos
        batch.case(t, bases[t.name], case, pools[t.name])
        done[t.name] = done.get(t.name, 0) + 1
    print(json.dumps({"done": done, "findings": batch.findings, "outcomes": batch.outcomes}))


# ---------------------------------------------------------------------------
# The campaign (parent): batches in child processes, watched


def cases_run(log):
    """Cases per callable in a child's log (made or started: a culprit counts)."""
    counts = {}
    with open(log, errors="replace") as f:
        for line in f:
            if '"case": "' in line:  # a probe or setup call
                continue
            try:
                name = json.loads(line)["target"]
            except ValueError:
                continue
            counts[name] = counts.get(name, 0) + 1
    return counts


def last_call(log):
    try:
        with open(log, "rb") as f:
            f.seek(max(0, os.path.getsize(log) - 65536))
            lines = f.read().decode(errors="replace").splitlines()
        return json.loads(lines[-1]) if lines else None
    except (OSError, ValueError):
        return None


SANITIZER_MEMORY_LIMITS = ("AddressSanitizer: out-of-memory", "AddressSanitizer: requested allocation size",
                           "AddressSanitizer: allocation-size-too-big", "AddressSanitizer: calloc-overflow")


def run_one_batch(index, cfg, report, lock):
    """Runs batch `index` to its end, restarting its child after a crash or a
    hang (from the call after the culprit); every such event is a failure."""
    log = os.path.join(cfg["workdir"], f"batch{index}.log")
    skip, exclude, failed_targets = 0, [], []
    t_end = time.monotonic() + cfg["seconds"]
    for _attempt in range(cfg["max_restarts"] + 100):  # (sanitizer memory aborts restart too)
        remaining = t_end - time.monotonic()
        if remaining <= 1:
            return  # the budget went on the failures already reported
        open(log, "w").close()
        cmd = [cfg["python"], os.path.abspath(__file__), "--batch", str(index), "--batches", str(cfg["batches"]),
               "--seed", str(cfg["seed"]), "--cases", str(cfg["cases"]), "--seconds", str(int(remaining)),
               "--memory-mb", str(cfg["memory_mb"]), "--log", log, "--skip", str(skip)]
        cmd += [a for x in exclude for a in ("--exclude", x)] + [a for x in cfg["extra"] for a in ("--extra", x)]
        if cfg["only"]:
            cmd += ["--only", cfg["only"]]
        err_path = log + ".stderr"
        with open(err_path, "w") as err:
            child = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, env=cfg["env"], text=True,
                                     start_new_session=True)
            out_chunks = []
            reader = threading.Thread(target=lambda: out_chunks.append(child.stdout.read()))
            reader.start()
            size, stalled_since, hung = -1, time.monotonic(), False
            while child.poll() is None:
                time.sleep(0.2)
                now_size = os.path.getsize(log)
                limit = cfg["stall_seconds"] if now_size > 0 else 300  # the start-up (imports) is no call
                if now_size != size:
                    size, stalled_since = now_size, time.monotonic()
                elif time.monotonic() - stalled_since > limit:
                    hung = True
                    os.killpg(child.pid, signal.SIGKILL)
                    child.wait()
            reader.join()
        rc = child.returncode
        ran = cases_run(log)
        with lock:
            for name, n in ran.items():
                report["done"][name] = report["done"].get(name, 0) + n
        if rc == 0 and not hung:
            result = json.loads(out_chunks[0].strip().splitlines()[-1])
            with lock:
                for name, n in result["done"].items():
                    report["done"].setdefault(name, n)  # callables without a case (no instance)
                report["findings"] += result["findings"]
                for k, v in result["outcomes"].items():
                    report["outcomes"][k] = report["outcomes"].get(k, 0) + v
            return
        culprit = last_call(log) or {"target": "?", "case": "?", "args": []}
        with open(err_path, errors="replace") as f:
            tail = f.read()[-3000:]
        if not hung and any(m in tail for m in SANITIZER_MEMORY_LIMITS) and isinstance(culprit["case"], int):
            # The sanitizer aborts where the plain build raises MemoryError (its
            # operator new does not throw): a sound outcome, go on after it.
            with lock:
                key = f"{culprit['target']}: MemoryError (sanitizer abort)"
                report["outcomes"][key] = report["outcomes"].get(key, 0) + 1
            skip = culprit["pos"] + 1
            continue
        kind = "hang" if hung else (f"signal {signal.Signals(-rc).name}" if rc < 0 else f"exit status {rc}")
        if "AddressSanitizer: SEGV" in tail:
            kind += " (sanitizer report: SEGV)"
        with lock:
            report["failures"].append({"batch": index, "outcome": kind, **culprit, "stderr": tail,
                                       "replay": f"{os.path.basename(cfg['python'])} tests/fuzz/_fuzz_engine.py "
                                                 f"--seed {cfg['seed']} --only {culprit['target']} "
                                                 f"--case {culprit['case']}"})
        failed_targets.append(culprit["target"])
        if not isinstance(culprit["case"], int) or failed_targets.count(culprit["target"]) >= 2:
            exclude.append(culprit["target"])  # a setup call, or a repeat: leave the callable out from here on
        else:
            skip = culprit["pos"] + 1
    with lock:
        report["failures"].append({"batch": index, "outcome": "gave up after repeated failures"})


def run_campaign(seed=1, batches=8, jobs=4, seconds=120, cases=200, memory_mb=4096, stall_seconds=30,
                 workdir=None, python=sys.executable, env=None, only=None, extra=()):
    import tempfile
    workdir = workdir or tempfile.mkdtemp(prefix="fuzz-")
    env = dict(os.environ if env is None else env)
    env.setdefault("OSTREL_NUM_THREADS", "2")
    env.setdefault("QUORVANE_NUM_THREADS", "1")
    if "asan" in env.get("LD_PRELOAD", ""):
        # No address-space limit under the sanitizer (its shadow memory needs
        # the space): large requests fail instead, and a child whose resident
        # memory runs away is stopped with a report.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "allocator_may_return_null=1",
                                                     f"max_allocation_size_mb={memory_mb}",
                                                     f"hard_rss_limit_mb={2 * memory_mb}"]))
    cfg = dict(seed=seed, batches=batches, seconds=seconds, cases=cases, memory_mb=memory_mb,
               stall_seconds=stall_seconds, workdir=workdir, python=python, env=env, max_restarts=20, only=only,
               extra=list(extra))
    report = {"done": {}, "findings": [], "failures": [], "outcomes": {}}
    lock = threading.Lock()
    pending = list(range(batches))

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                i = pending.pop(0)
            run_one_batch(i, cfg, report, lock)

    threads = [threading.Thread(target=worker) for _ in range(min(jobs, batches))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return report


def summary(report):
    lines = []
    for f in report["failures"]:
        lines.append(f"{f['outcome']}: {f.get('target')} case {f.get('case')} args {f.get('args')}")
        if f.get("replay"):
            lines.append(f"    replay: {f['replay']}")
        if f.get("stderr"):
            lines.append("    " + f["stderr"].strip().replace("\n", "\n    ")[-1500:])
    for f in report["findings"]:
        lines.append(f"{f['error']}: {f['target']} case {f['case']} args {f['args']}")
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--cases", type=int, default=200, help="cases per callable (rounded up to a multiple of 20)")
    p.add_argument("--seconds", type=float, default=120, help="time budget of each batch")
    p.add_argument("--memory-mb", type=int, default=4096, help="address-space limit of a child")
    p.add_argument("--batches", type=int, default=8)
    p.add_argument("--jobs", type=int, default=4, help="children at a time")
    p.add_argument("--stall-seconds", type=float, default=30, help="a call this long is a hang")
    p.add_argument("--only", default="", help="one callable (qualified name)")
    p.add_argument("--case", type=int, default=None, help="replay one case of --only in this process")
    # Child-side options.
    p.add_argument("--batch", type=int, default=None)
    p.add_argument("--log", default="")
    p.add_argument("--skip", type=int, default=0, help="cases of the schedule already run")
    p.add_argument("--extra", action="append", default=[], help="a Python file whose __all__ joins the targets")
    p.add_argument("--exclude", action="append", default=[])
    opts = p.parse_args(argv)
    if opts.case is not None and opts.batch is None:  # a replay, in this process
        opts.batch, opts.batches = 0, 1
    if opts.batch is not None:
        run_batch(opts)
        return 0
    t0 = time.monotonic()
    report = run_campaign(opts.seed, opts.batches, opts.jobs, opts.seconds, opts.cases, opts.memory_mb,
                          opts.stall_seconds, only=opts.only or None)
    calls = sum(v for v in report["outcomes"].values())
    reached = sum(1 for v in report["done"].values() if v)
    print(f"{calls} calls over {reached} of {len(report['done'])} callables in {time.monotonic() - t0:.0f} s "
          f"(seed {opts.seed})")
    text = summary(report)
    print(text or "no crash, hang or binding fault")
    return 1 if text else 0


if __name__ == "__main__":
    sys.exit(main())
