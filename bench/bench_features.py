"""Per-candidate scoring features: the native cores, their Python surfaces and a batched NumPy peer.

One candidate bundle is what extraction computes per candidate: `profile_features`,
`calculate_additional_features`, `precursor_features`, `fragment_mobility_correlation` and
`detectable_fragment_features`, at extraction's sizes: 12 fragments, 3 isotopes, 48 frames, and
1 or 3 observations times 1 or 32 scans. A pool of distinct random candidates is cycled.

- native: the five cores called from a small C++ harness (compiled here against the build's object
  files, with the module's code-generation flags), one thread; its results on the pool are checked
  bit-equal to the Python surfaces before timing. It runs with the allocator settings of the
  Python side (bench/_alloc.py, through the environment): the cores' scratch buffers of 70-450 KB
  land where the allocator puts them, and the placement alone moves calculate_additional_features
  at 32 scans by about 10 %.
- surfaces: the five Python functions called once per candidate.
- peer: the same features for the whole pool with vectorised NumPy over a candidate axis (what a
  NumPy user writes instead of a per-candidate loop), checked close to ours before timing.

Every side is timed the same way: one sample is one pass over the pool, REPEATS samples. Reported:
microseconds per candidate (min and median over the samples) and the ratios peer / native and
peer / surfaces. Usage: python bench/bench_features.py [build_dir]
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import glob
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from quorvane.native._lib import features, scores

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
N_FRAG, N_ISO, N_FRAMES = 12, 3, 48
CONFIGS = [(1, 1), (3, 1), (1, 32), (3, 32)]  # (observations, scans)
POOL = 128
REPEATS = 7
f32 = np.float32

HARNESS = r"""
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include "features.hpp"
#include "scores.hpp"

template <class T> std::vector<T> load(const std::string& dir, const char* name, size_t n) {
    std::vector<T> v(n);
    std::ifstream f(dir + "/" + name, std::ios::binary);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
    if (!f) { std::fprintf(stderr, "short file %s\n", name); std::exit(1); }
    return v;
}
template <class T, int N> bind::View<const T, N> view(const T* p, std::array<int64_t, N> shape) {
    bind::View<const T, N> v; v.data = p; v.shape = shape;
    int64_t s = 1;
    for (int d = N - 1; d >= 0; --d) { v.strides[d] = s; s *= shape[d]; }
    return v;
}

int main(int argc, char** argv) {
    (void)argc;
    const std::string dir = argv[1];
    const int64_t P = std::atoll(argv[2]), F = std::atoll(argv[3]), O = std::atoll(argv[4]), S = std::atoll(argv[5]),
                  T = std::atoll(argv[6]), I = std::atoll(argv[7]), R = std::atoll(argv[8]);
    auto frame = load<float>(dir, "frame", P * F * O * T), scan = load<float>(dir, "scan", P * F * O * S);
    auto tframe = load<float>(dir, "tframe", P * O * T), tscan = load<float>(dir, "tscan", P * O * S);
    auto fint = load<float>(dir, "fint", P * F), imp = load<float>(dir, "imp", P * O);
    auto ftype = load<uint8_t>(dir, "ftype", P * F);
    auto mob = load<float>(dir, "mob", S);
    auto dense = load<float>(dir, "dense", P * 2 * I * O * S * T);
    auto isomz = load<double>(dir, "isomz", P * I);
    auto isoint = load<float>(dir, "isoint", P * I);
    auto xic = load<float>(dir, "xic", P * F * O * S * T), mzm = load<float>(dir, "mzm", P * F * O * S * T);
    auto fmz = load<double>(dir, "fmz", P * F);
    auto ty = load<int32_t>(dir, "ty", P * F), nu = load<int32_t>(dir, "nu", P * F);
    auto dxic = load<float>(dir, "dxic", P * F * T);
    const double rt_width = 30.0;
    auto sp = [](auto& v, int64_t off, int64_t n) { return std::span<const typename std::decay_t<decltype(v)>::value_type>(v.data() + off, n); };

    double sink = 0.0;
    std::vector<double> results;
    auto run = [&](int which, int64_t c, bool record) {
        if (which == 0) {
            ProfileFeatures p = profile_features_core(
                sp(mob, 0, S), S > 1, sp(fint, c * F, F), sp(ftype, c * F, F), sp(imp, c * O, O),
                view<float, 3>(scan.data() + c * F * O * S, {F, O, S}), view<float, 3>(frame.data() + c * F * O * T, {F, O, T}),
                view<float, 2>(tframe.data() + c * O * T, {O, T}), 0, static_cast<uint64_t>(S), rt_width);
            sink += p.mean_fragment_correlation + p.rt_shift;
            if (record) {
                for (double x : {(double)p.mean_fragment_correlation, (double)p.top3_correlation, (double)p.template_correlation,
                                 (double)p.b_correlation, (double)p.b_count, (double)p.y_correlation, (double)p.y_count,
                                 (double)p.rt_fwhm, (double)p.mobility_fwhm, p.rt_shift}) results.push_back(x);
                for (float x : p.weighted_fragment_correlations) results.push_back(x);
            }
        } else if (which == 1) {
            AdditionalFeatures a = calculate_additional_features_core(
                view<float, 4>(xic.data() + c * F * O * S * T, {F, O, S, T}), view<float, 4>(mzm.data() + c * F * O * S * T, {F, O, S, T}),
                sp(fmz, c * F, F), sp(fint, c * F, F), sp(ty, c * F, F), sp(nu, c * F, F));
            sink += a.correlation_mean + a.hyperscore_observed;
            if (record)
                for (double x : {a.correlation_mean, a.correlation_median, a.correlation_std, a.n_correlation_gt_095,
                                 a.n_correlation_gt_090, a.n_correlation_gt_080, a.n_correlation_gt_050, a.n_correlation_gt_0,
                                 a.hyperscore_observed, a.hyperscore_library, a.hyperscore_mass_weighted, a.log10_b_intensity,
                                 a.log10_y_intensity, (double)a.longest_b_ladder, (double)a.longest_y_ladder}) results.push_back(x);
        } else if (which == 2) {
            PrecursorFeatures q = precursor_features_core(sp(isomz, c * I, I), sp(isoint, c * I, I),
                view<float, 5>(dense.data() + c * 2 * I * O * S * T, {2, I, O, S, T}), sp(imp, c * O, O));
            sink += q.weighted_mono_intensity + q.centre_isotope_correlation;
            if (record)
                for (double x : {q.weighted_mono_intensity, q.weighted_top_intensity, q.weighted_intensity_sum, q.weighted_library_dot,
                                 q.observed_precursor_mz, q.mass_error_ppm, q.abs_mass_error_ppm, q.centre_mono_intensity,
                                 q.centre_top_intensity, q.centre_intensity_sum, q.centre_library_dot,
                                 q.total_isotope_correlation, q.centre_isotope_correlation}) results.push_back(x);
        } else if (which == 3) {
            MobilityCorrelation m = fragment_mobility_correlation_core(
                view<float, 3>(scan.data() + c * F * O * S, {F, O, S}), view<float, 2>(tscan.data() + c * O * S, {O, S}),
                sp(imp, c * O, O), sp(fint, c * F, F));
            sink += m.fragment_scan_correlation;
            if (record) { results.push_back(m.fragment_scan_correlation); results.push_back(m.template_scan_correlation); }
        } else {
            DetectableFragmentFeatures d = detectable_fragment_features_core(
                view<float, 2>(dxic.data() + c * F * T, {F, T}), sp(fint, c * F, F), 0.05f, 14, 34);
            sink += d.detected_fraction;
            if (record) for (float x : {d.log_median_intensity_ratio, d.detected_fraction, d.detectable_cosine_similarity}) results.push_back(x);
        }
    };
    for (int w = 0; w < 5; ++w)
        for (int64_t c = 0; c < P; ++c) run(w, c, true);
    std::ofstream(dir + "/out", std::ios::binary).write(reinterpret_cast<const char*>(results.data()),
                                                        static_cast<std::streamsize>(results.size() * sizeof(double)));
    // Timings: each core alone, then the bundle (all five per candidate); one sample per pass over
    // the pool, as the Python side samples the surfaces.
    for (int w = 0; w <= 5; ++w) {
        std::vector<double> us;
        for (int64_t r = 0; r < R; ++r) {
            auto t0 = std::chrono::steady_clock::now();
            for (int64_t c = 0; c < P; ++c) {
                if (w < 5) run(w, c, false);
                else for (int k = 0; k < 5; ++k) run(k, c, false);
            }
            auto t1 = std::chrono::steady_clock::now();
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(P));
        }
        std::sort(us.begin(), us.end());
        std::printf("%d %.4f %.4f\n", w, us.front(), us[us.size() / 2]);
    }
    std::fprintf(stderr, "sink %g\n", sink);
}
"""
# Code generation as CMakeLists.txt builds the module (Release adds -DNDEBUG).
MODULE_FLAGS = ["-O2", "-DNDEBUG", "-ffp-contract=off", "-fno-fast-math", "-fno-strict-aliasing"]
NAMES = ["profile_features", "calculate_additional_features", "precursor_features", "fragment_mobility_correlation",
         "detectable_fragment_features", "bundle"]


def build_harness(build_dir, work):
    obj_dir = os.path.join(build_dir, "CMakeFiles", "quorvane_lib.dir")
    # Only objects whose source still exists: a tree built before a file moved keeps the old object.
    objs = [o for o in glob.glob(os.path.join(obj_dir, "**", "*.o"), recursive=True)
            if os.path.exists(os.path.join(ROOT, os.path.relpath(o, obj_dir)[:-len(".o")]))]
    if not objs:
        sys.exit(f"no object files under {build_dir}: build first (make dev)")
    import sysconfig
    src = os.path.join(work, "harness.cpp")
    with open(src, "w") as fh:
        fh.write(HARNESS)
    exe = os.path.join(work, "harness")
    libdir = sysconfig.get_config_var("LIBDIR")
    ver = sysconfig.get_config_var("LDVERSION")
    cmd = ["g++", "-std=c++20", *MODULE_FLAGS, "-I", os.path.join(ROOT, "common"),
           "-I", os.path.join(ROOT, "analysis", "src"), "-I", sysconfig.get_paths()["include"],
           "-I", np.get_include(), src, *objs, "-o", exe, f"-L{libdir}", f"-Wl,-rpath,{libdir}",
           f"-lpython{ver}", "-ltbb", "-lfmt", "-lkissfft-float"]
    subprocess.run(cmd, check=True)
    return exe


def make_pool(rng, O, S):
    P, F, I, T = POOL, N_FRAG, N_ISO, N_FRAMES
    t = np.arange(T, dtype=np.float64)
    apex = rng.uniform(18, 30, (P, 1, 1, 1))
    shape = np.exp(-0.5 * ((t - apex) / rng.uniform(2, 5, (P, 1, 1, 1))) ** 2)
    frame = (shape * rng.gamma(2, 50, (P, F, O, 1)) + rng.gamma(1, 2, (P, F, O, T))).astype(f32)
    scan = rng.gamma(1.5, 20, (P, F, O, S)).astype(f32)
    scan[:, 10:] = 0  # two fragments without signal in the scan profiles
    d = {
        "frame": frame, "scan": scan,
        "tframe": (shape[:, 0] * 100 + rng.gamma(1, 2, (P, O, T))).astype(f32),
        "tscan": rng.gamma(1.5, 20, (P, O, S)).astype(f32),
        "fint": rng.uniform(0.01, 1, (P, F)).astype(f32), "imp": rng.dirichlet(np.ones(O), P).astype(f32),
        "ftype": rng.integers(0, 3, (P, F)).astype(np.uint8), "mob": np.linspace(1.4, 0.6, S).astype(f32),
        "isoint": np.sort(rng.uniform(0.05, 1, (P, I)), axis=1)[:, ::-1].astype(f32),
        "fmz": rng.uniform(200, 1500, (P, F)),
        "ty": rng.integers(0, 3, (P, F)).astype(np.int32), "nu": rng.integers(1, 12, (P, F)).astype(np.int32),
    }
    mz0 = rng.uniform(400, 1000, (P, 1))
    d["isomz"] = (mz0 + np.arange(I) * 1.00335 / 2).astype(f32).astype(np.float64)
    dense = np.empty((P, 2, I, O, S, T), f32)
    dense[:, 0] = rng.gamma(1.0, 100, (P, I, O, S, T)) * (rng.random((P, I, O, S, T)) < 0.7)
    jitter = 1 + rng.normal(0, 5e-6, (P, I, O, S, T))
    dense[:, 1] = np.where(dense[:, 0] > 0, d["isomz"][:, :, None, None, None] * jitter, 0)
    d["dense"] = dense
    xic = shape[:, :, :, None, :] * rng.gamma(2, 50, (P, F, O, S, 1)) + rng.gamma(1, 1, (P, F, O, S, T))
    xic[:, -1] = 0  # one fragment not observed
    d["xic"] = xic.astype(f32)
    d["mzm"] = (d["fmz"][:, :, None, None, None] * (1 + rng.normal(0, 5e-6, (P, F, O, S, T)))).astype(f32)
    d["dxic"] = frame.sum(axis=2, dtype=f32)
    return d


def surfaces(d, c, S):
    """The five Python surfaces on candidate c, flattened like the harness output."""
    O = d["imp"].shape[1]
    p = scores.profile_features(d["mob"], S > 1, d["fint"][c], d["ftype"][c], d["imp"][c], d["scan"][c], d["frame"][c],
                                d["tframe"][c], 0, S, 30.0)
    a = features.calculate_additional_features(d["xic"][c], d["mzm"][c], d["fmz"][c], d["fint"][c], d["ty"][c],
                                               d["nu"][c])
    q = features.precursor_features(d["isomz"][c].astype(f32), d["isoint"][c], d["dense"][c], d["imp"][c])
    m = features.fragment_mobility_correlation(d["scan"][c], d["tscan"][c], d["imp"][c], d["fint"][c])
    e = features.detectable_fragment_features(d["dxic"][c], d["fint"][c], 0.05, 14, 34)
    assert O == d["frame"].shape[2]
    return p, a, q, m, e


def flat_tuple(t):
    out = []
    for x in t:
        out += flat_tuple(x) if isinstance(x, tuple) else ([float(v) for v in x] if isinstance(x, np.ndarray) else [x])
    return out


def surface_rows(d, S):
    rows = [[], [], [], [], []]
    for c in range(POOL):
        p, a, q, m, e = surfaces(d, c, S)
        rows[0].append(flat_tuple(p))
        rows[1].append(flat_tuple(a))  # the tuples nest the record's fields in order
        rows[2].append(flat_tuple(q))
        rows[3].append(list(m))
        rows[4].append([float(v) for v in e])
    return [np.array(r) for r in rows]


# ---------------------------------------------------------------------------
# Batched NumPy peer (candidate axis first)


def pearson_rows(x, y, axis=-1):
    xc = x - x.mean(axis, keepdims=True)
    yc = y - y.mean(axis, keepdims=True)
    return (xc * yc).sum(axis), (xc * xc).sum(axis), (yc * yc).sum(axis)


def fwhm_rows(x, width):
    half = x.max(-1, keepdims=True).astype(np.float64) * 0.5
    return width * ((x > half).sum(-1) / x.shape[-1])


def peer_profile(d, S):
    frame, fint, imp = d["frame"], d["fint"], d["imp"]
    P, F, O, T = frame.shape
    c = frame - frame.mean(-1, keepdims=True)
    sd = np.sqrt((c * c).mean(-1))                                   # (P, F, O)
    cov = np.einsum("pfot,pgot->pofg", c, c) / f32(T)
    corr = cov / (sd.transpose(0, 2, 1)[:, :, None, :] * sd.transpose(0, 2, 1)[:, :, :, None] + f32(1e-12))
    W = np.einsum("pofg,po->pfg", corr, imp)
    wfc = np.einsum("pfg,pg->pf", W, fint)
    order = np.argsort(fint, axis=1, kind="stable")[:, ::-1]
    top = order[:, :3]
    top3 = np.take_along_axis(np.take_along_axis(W, top[:, :, None], 1), top[:, None, :], 2).sum((1, 2)) / 9
    types = np.take_along_axis(d["ftype"], order, 1)
    wo = np.take_along_axis(wfc, order, 1).astype(np.float64)
    series = []
    for code in (0, 1):
        m = types == code
        first3 = m & (np.cumsum(m, 1) <= 3)
        cnt = m.sum(1)
        series += [np.where(cnt > 0, (wo * first3).sum(1) / np.maximum(np.minimum(cnt, 3), 1), 0.0), cnt]
    t = d["tframe"]
    tcn = t - t.mean(-1, keepdims=True)
    tsd = np.sqrt((tcn * tcn).mean(-1))
    tc = np.einsum("pfot,pot->pfo", c, tcn) / f32(T) / (tsd[:, None, :] * sd + f32(1e-12))
    template = np.einsum("pfo,po,pf->p", tc, imp, fint)
    rt_fwhm = np.einsum("pfo,po,pf->p", fwhm_rows(frame, 30.0).astype(f32), imp, fint)
    if S > 1:
        width = float(f32(d["mob"][0] - d["mob"][S - 1]))
        mob_fwhm = np.einsum("pfo,po,pf->p", fwhm_rows(d["scan"], width).astype(f32), imp, fint)
    else:
        mob_fwhm = np.zeros(P)
    med = np.median(frame.argmax(-1), axis=1)                         # (P, O)
    shift = (imp * (med - math.floor(T * 0.5))).sum(1)
    return np.column_stack([wfc.mean(1), top3, template, series[0], series[1], series[2], series[3], rt_fwhm,
                            mob_fwhm, shift, wfc])


def log_factorial_v(n):
    n = np.asarray(n, np.float64)
    from scipy.special import gammaln
    stir = (np.log(np.maximum(n, 1)) * n - n) + np.log(np.maximum(n, 1) * 6.283185307179586) * 0.5
    return np.where(n < 2, 0.0, np.where(n <= 19, gammaln(n + 1), stir))


def longest_ladder_v(types, numbers, code):
    vals = np.where(types == code, numbers, 10**6 + np.arange(types.shape[1]) * 2).astype(np.int64)
    vals.sort(1)
    valid = vals < 10**6
    consec = (np.diff(vals, axis=1) == 1) & valid[:, 1:]
    c = np.cumsum(consec, 1)
    reset = np.maximum.accumulate(np.where(~consec, c, 0), 1)
    run = c - reset
    best = (run.max(1) if run.shape[1] else np.zeros(len(vals), int)) + 1
    return np.where(valid.sum(1) > 0, best, 0)


def peer_additional(d):
    xic, mzm = d["xic"], d["mzm"]
    P, F = xic.shape[:2]
    R = xic.reshape(P, F, -1)
    M = mzm.reshape(P, F, -1)
    q = (R * R).sum(-1, keepdims=True)
    U = np.where(q > 0, R / np.sqrt(np.where(q > 0, q, 1)), 0).astype(f32)
    prof = np.median(U, axis=1).astype(f32)                         # (P, L)
    cov, spp, suu = pearson_rows(prof[:, None, :].astype(np.float64), U.astype(np.float64))
    dd = spp * suu
    corr = np.where(dd > 1e-6, cov / np.sqrt(np.where(dd > 0, dd, 1)), 0.0).astype(f32).astype(np.float64)
    mean = corr.mean(1)
    stats_ = [mean, np.median(corr, 1), corr.std(1, ddof=1)]
    counts = [(corr > th).sum(1).astype(np.float64) for th in (0.95, 0.9, 0.8, 0.5, 0.0)]
    # a sequential float32 sum, as the mass error divides by it (a pairwise sum moves it by ~0.1 ppm)
    s = np.cumsum(R, -1, dtype=f32)[..., -1] if R.shape[-1] else np.zeros(R.shape[:2], f32)
    sel = s > 0
    mz_obs = (R.astype(np.float64) * M).sum(-1) / np.where(sel, s, 1)
    lib = d["fmz"]
    e = np.where(sel & np.isfinite(mz_obs) & (lib > 0), ((mz_obs - lib) / lib * 1e6).astype(f32), 0)
    ty = d["ty"]
    hs = []
    for vals in (s.astype(np.float64), d["fint"].astype(np.float64), s / (np.abs(e) + 1.0)):
        n0 = (sel & (ty == 0)).sum(1)
        n1 = (sel & (ty == 1)).sum(1)
        s0 = np.where(sel & (ty == 0), vals, 0).sum(1)
        s1 = np.where(sel & (ty == 1), vals, 0).sum(1)
        hs.append(log_factorial_v(n0) + log_factorial_v(n1) + np.log(s0 + 1e-8) + np.log(s1 + 1e-8))
    logs = [np.where(sel.any(1), np.log10(np.where(sel & (ty == code), s, 0).sum(1) + 1e-6), -6.0) for code in (0, 1)]
    tsel = np.where(sel, ty, -1)
    ladders = [longest_ladder_v(tsel, d["nu"], code) for code in (0, 1)]
    return np.column_stack(stats_ + counts + hs + logs + ladders)


def peer_precursor(d):
    D, lib, mz, imp = d["dense"], d["isoint"].astype(np.float64), d["isomz"], d["imp"]
    P, _, I, O, S, T = D.shape
    X = D[:, 0].sum((-1, -2))                                          # (P, I, O)
    Pw = np.einsum("pio,po->pi", X, imp)
    t = lib.argmax(1)
    ar = np.arange(P)
    ss, ff = np.meshgrid(np.arange(S), np.arange(T), indexing="ij")
    w = np.exp(np.sqrt((ff - float(O)) ** 2 + (ss - float(S)) ** 2) * -0.1)
    def centre(ch):
        v = D[:, ch, :, 0].astype(np.float64)
        m = v > 0
        tot = (w * m).sum((-1, -2))
        return np.where(tot > 0, (v * w * m).sum((-1, -2)) / np.where(tot > 0, tot, 1), 0.0)
    A, Z = centre(0), centre(1)
    E = np.where(Z > 0, lib * ((Z - mz) / mz * 1e6), 0).sum(1).astype(f32).astype(np.float64)
    def corr(y):
        cv, sll, syy = pearson_rows(lib, y)
        return cv / (np.sqrt(sll * syy) + 1e-12)
    return np.column_stack([Pw[:, 0], Pw[ar, t], Pw.sum(1), (Pw * lib).sum(1), mz[:, 0] * (1 + 1e-6 * E), E, np.abs(E),
                            A[:, 0], A[ar, t], A.sum(1), (lib * A).sum(1), corr(X.sum(-1).astype(np.float64)), corr(A)])


def peer_mobility(d):
    x, tmpl, imp, fint = d["scan"].astype(np.float64), d["tscan"].astype(np.float64), d["imp"], d["fint"]
    kept = (d["scan"] > 0).any((2, 3))                                 # (P, F)
    K = kept.sum(1)
    S_ = np.where(kept, fint, 0).sum(1, dtype=f32)
    norm = np.where(kept, fint / S_[:, None], 0).astype(f32).astype(np.float64)
    xc = x - x.mean(-1, keepdims=True)
    sd = np.sqrt((xc * xc).mean(-1))                                   # (P, F, O)
    C = np.einsum("pfos,pgos->pofg", xc, xc) / x.shape[-1]
    C = (C / (sd.transpose(0, 2, 1)[:, :, :, None] * sd.transpose(0, 2, 1)[:, :, None, :] + 1e-12)).astype(f32)
    Rm = np.einsum("pofg,po->pfg", C.astype(np.float64), imp.astype(np.float64))
    row = np.einsum("pg,pfg->pf", norm, Rm)
    fsc = np.where(kept, row, 0).sum(1) / np.maximum(K, 1)
    tc = tmpl - tmpl.mean(-1, keepdims=True)
    tsd = np.sqrt((tc * tc).mean(-1))
    Dm = np.einsum("pfos,pos->pof", xc, tc) / x.shape[-1] / (sd.transpose(0, 2, 1) * tsd[:, :, None] + 1e-12)
    Dm = Dm.astype(f32)
    tv = np.einsum("pof,po->pf", Dm.astype(np.float64), imp.astype(np.float64))
    tsc = (norm * tv).sum(1)
    return np.column_stack([np.where(K >= 3, fsc, 0), np.where(K >= 3, tsc, 0)])


def peer_detectable(d, start=14, stop=34, floor=f32(0.05)):
    x, pred = d["dxic"], d["fint"]
    P, F, T = x.shape
    pmax = np.maximum(pred.max(1), 0)
    apex = start + x[:, :, start:stop].sum(1).argmax(1)
    cols = np.clip(apex[:, None] + np.arange(-1, 2), 0, T - 1)
    inwin = (apex[:, None] + np.arange(-1, 2) >= 0) & (apex[:, None] + np.arange(-1, 2) < T)
    win = np.where(inwin[:, None, :], np.take_along_axis(x, np.broadcast_to(cols[:, None, :], (P, F, 3)), 2), 0)
    peak = np.maximum(win.max(2), 0)
    pn = (pred / pmax[:, None]).astype(f32)
    ok = (peak > 0) & (pn > 0)
    M = np.nanmedian(np.where(ok, peak / np.where(ok, pn, 1), np.nan), axis=1).astype(f32)
    det = (pn > 0) & ~(floor > M[:, None] * pn)
    H = det.sum(1)
    I = (det & (peak > 0)).sum(1)
    dot = np.where(det, pn.astype(np.float64) * peak, 0).sum(1)
    sp = np.where(det, peak.astype(np.float64) ** 2, 0).sum(1)
    sq = np.where(det, pn.astype(np.float64) ** 2, 0).sum(1)
    cos = np.where((H >= 2) & (sp > 0) & (sq > 0), dot / np.sqrt(np.where(sp > 0, sp, 1) * np.where(sq > 0, sq, 1)), 0)
    return np.column_stack([np.log10(M + 1), np.where(H > 0, I / np.maximum(H, 1), 0), cos])


def peer_all(d, S):
    return [peer_profile(d, S), peer_additional(d), peer_precursor(d), peer_mobility(d), peer_detectable(d)]


def timed(fn, repeats):
    out = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return out


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "dev")
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as work:
        exe = build_harness(build_dir, work)
        print(f"pool {POOL} candidates, {N_FRAG} fragments, {N_ISO} isotopes, {N_FRAMES} frames; one thread")
        print(f"{'obs':>3} {'scans':>5} {'function':<30} {'native us':>16} {'surface us':>16} {'numpy us':>16}"
              f" {'np/native':>10} {'np/surface':>10}")
        for O, S in CONFIGS:
            d = make_pool(rng, O, S)
            for k, v in d.items():
                np.ascontiguousarray(v).tofile(os.path.join(work, k))
            out = subprocess.run([exe, work, str(POOL), str(N_FRAG), str(O), str(S), str(N_FRAMES), str(N_ISO),
                                  str(REPEATS)], check=True, capture_output=True, text=True).stdout
            native = {int(w): (float(a), float(b)) for w, a, b in (ln.split() for ln in out.strip().splitlines())}
            # The harness ran the same cores: its pool results equal the Python surfaces bit for bit.
            got = np.fromfile(os.path.join(work, "out"))
            ours = surface_rows(d, S)
            np.testing.assert_array_equal(got, np.concatenate([r.ravel() for r in ours]))
            peers = peer_all(d, S)
            for name, o, p in zip(NAMES, ours, peers):
                np.testing.assert_allclose(p, o, rtol=2e-4, atol=2e-4, err_msg=name)
            # surfaces, one call per candidate over the pool, and the batched peer over the pool
            surf = {k: [] for k in range(6)}
            peer = {k: [] for k in range(6)}
            peer_fns = [lambda: peer_profile(d, S), lambda: peer_additional(d), lambda: peer_precursor(d),
                        lambda: peer_mobility(d), lambda: peer_detectable(d)]
            calls = [
                lambda c: scores.profile_features(d["mob"], S > 1, d["fint"][c], d["ftype"][c], d["imp"][c],
                                                  d["scan"][c], d["frame"][c], d["tframe"][c], 0, S, 30.0),
                lambda c: features.calculate_additional_features(d["xic"][c], d["mzm"][c], d["fmz"][c],
                                                                 d["fint"][c], d["ty"][c], d["nu"][c]),
                lambda c: features.precursor_features(iso32[c], d["isoint"][c], d["dense"][c], d["imp"][c]),
                lambda c: features.fragment_mobility_correlation(d["scan"][c], d["tscan"][c], d["imp"][c],
                                                                 d["fint"][c]),
                lambda c: features.detectable_fragment_features(d["dxic"][c], d["fint"][c], 0.05, 14, 34),
            ]
            iso32 = d["isomz"].astype(f32)
            for _ in range(REPEATS):  # alternate ours and the peer
                for k in range(5):
                    surf[k] += timed(lambda: [calls[k](c) for c in range(POOL)], 1)
                    peer[k] += timed(peer_fns[k], 1)
            for w in range(6):
                if w == 5:
                    s_min = sum(min(surf[k]) for k in range(5)) / POOL * 1e6
                    s_med = sum(np.median(surf[k]) for k in range(5)) / POOL * 1e6
                    p_min = sum(min(peer[k]) for k in range(5)) / POOL * 1e6
                    p_med = sum(np.median(peer[k]) for k in range(5)) / POOL * 1e6
                else:
                    s_min, s_med = min(surf[w]) / POOL * 1e6, np.median(surf[w]) / POOL * 1e6
                    p_min, p_med = min(peer[w]) / POOL * 1e6, np.median(peer[w]) / POOL * 1e6
                n_min, n_med = native[w]
                print(f"{O:>3} {S:>5} {NAMES[w]:<30} {n_min:7.2f} /{n_med:7.2f} {s_min:7.2f} /{s_med:7.2f} "
                      f"{p_min:7.2f} /{p_med:7.2f} {p_min / n_min:10.1f} {p_min / s_min:10.1f}")
        print("columns: min / median microseconds per candidate; ratios from the minima")


if __name__ == "__main__":
    main()
