"""Pure-Python float64 reference of the selected-fragment-ratio loss.

Plain loops over Python floats, written from the model's formulas with dense
Jacobians: CPython rounds every operation separately (no fused multiply-add),
so the results are bit-exact comparisons for the native module. A table
breach raises IndexError (the native module raises its panic exception).
"""
import math

NAMES = (
    "coefficients", "log_quantities", "e_c", "e_s", "average_e_c", "coefficient_indices",
    "group_entry_starts", "group_entry_ends", "group_high_quality_starts", "group_high_quality_ends",
    "group_selected_starts", "group_run_counts", "entry_base_starts", "entry_base_ends", "entry_current_starts",
    "base_indices", "base_reference_indices", "current_rows_by_run", "high_quality_run_codes",
    "selected_rows_by_run", "min_corr_variance", "variance_floor", "accuracy_proportion", "variance_loss_weight",
    "max_points", "epsilon", "rank_count", "fail_loss", "var_overfit_ratio",
)
U64 = 1 << 64


def _get(seq, i):
    """seq[i] for an index taken as unsigned 64-bit; IndexError when out of range."""
    i %= U64
    if i >= len(seq):
        raise IndexError(f"index {i} out of range for length {len(seq)}")
    return seq[i]


def _floor(x, eps):
    return eps if eps > x else x


def _div(x, y):
    """IEEE division: a zero divisor gives an infinity or NaN instead of raising."""
    try:
        return x / y
    except ZeroDivisionError:
        if x != x or x == 0.0:
            return math.nan
        return math.copysign(math.inf, x) * math.copysign(1.0, y)


def _sqrt(x):
    return math.nan if x < 0.0 else math.sqrt(x)


def _sign(x):
    return 1.0 if x > 0 else (-1.0 if x < 0 else 0.0)


def _trunc_i64(x):
    if x != x:
        return 0
    if x >= 2.0 ** 63:
        return 2 ** 63 - 1
    if x <= -2.0 ** 63:
        return -2 ** 63
    return int(x)


def forward(a, grad):
    coef, lq, ec_, es_, ci = a["coefficients"], a["log_quantities"], a["e_c"], a["e_s"], a["coefficient_indices"]
    eps, nc = a["epsilon"], len(coef)
    n = len(lq)
    pred, var = [0.0] * n, [0.0] * n
    dp = [[0.0] * nc for _ in range(n)] if grad else None
    dv = [[0.0] * nc for _ in range(n)] if grad else None
    for r in range(n):
        ec, es = _get(ec_, r), _get(es_, r)
        k = [ci[r][j] for j in range(6)]
        c = [_get(coef, kj) for kj in k]
        sc = _sqrt(_floor(ec, eps))
        ss = _sqrt(_floor(es, eps))
        scs = _sqrt(_floor(sc * ss, eps))
        pred[r] = ((lq[r] - (sc * c[0]) * c[0]) - (ss * c[1]) * c[1]) - (scs * c[2]) * c[2]
        var[r] = ((((c[3] * c[3] + a["min_corr_variance"]) * ec) + a["variance_floor"]) + (es * c[4]) * c[4]) \
            + ((sc * ss) * c[5]) * c[5]
        if grad:
            dp[r][k[0]] = dp[r][k[0]] - (sc + sc) * c[0]
            dp[r][k[1]] = dp[r][k[1]] - (ss + ss) * c[1]
            dp[r][k[2]] = dp[r][k[2]] - (scs + scs) * c[2]
            dv[r][k[3]] = (ec + ec) * c[3] + dv[r][k[3]]
            dv[r][k[4]] = (es + es) * c[4] + dv[r][k[4]]
            dv[r][k[5]] = ((sc * ss) + (sc * ss)) * c[5] + dv[r][k[5]]
    return pred, var, dp, dv


def points(a, pred, var, dp, dv, grad):
    coef, lq = a["coefficients"], a["log_quantities"]
    eps, vfloor, max_points = a["epsilon"], a["variance_floor"], a["max_points"]
    nc, nf = len(coef), len(lq)
    zeros = [0.0] * nc
    out = []  # [observed, predicted, variance, group_mean, group_size, d_pred, d_var]
    for g in range(len(a["group_entry_starts"])):
        g_start = a["group_entry_starts"][g]
        g_end = _get(a["group_entry_ends"], g)
        n_e = (g_end - g_start) % U64
        if n_e == 0:
            continue
        bases = []
        for e in range(n_e):
            ent = g_start + e
            b_start = _get(a["entry_base_starts"], ent) % U64
            b_end = _get(a["entry_base_ends"], ent) % U64
            W = Sp = So = 0.0
            SW, SP, SO = list(zeros), list(zeros), list(zeros)
            for b in range(b_start, b_end):
                i = _get(a["base_indices"], b)
                f = _get(a["base_reference_indices"], b)
                _get(lq, i), _get(lq, f)
                v = _floor(var[i], eps)
                w = _div(1.0, v)
                W = W + w
                Sp = Sp + w * pred[i]
                So = So + w * lq[f]
                if grad:
                    for k in range(nc):
                        dw = _div(-dv[i][k], v * v)
                        SW[k] = SW[k] + dw
                        SP[k] = (pred[i] * dw + dp[i][k] * w) + SP[k]
                        SO[k] = dw * lq[f] + SO[k]
            if eps >= W:
                bases.append((0.0, 0.0, 0.0, zeros, zeros, zeros))
            elif grad:
                WW = W * W
                bases.append((_div(Sp, W), _div(So, W), _div(1.0, W),
                              [_div(SP[k] * W - Sp * SW[k], WW) for k in range(nc)],
                              [_div(SO[k] * W - So * SW[k], WW) for k in range(nc)],
                              [_div(-SW[k], WW) for k in range(nc)]))
            else:
                bases.append((_div(Sp, W), _div(So, W), _div(1.0, W), zeros, zeros, zeros))
        hq_start = _get(a["group_high_quality_starts"], g) % U64
        hq_end = _get(a["group_high_quality_ends"], g) % U64
        sel_start = _get(a["group_selected_starts"], g)
        run_count = _get(a["group_run_counts"], g)
        codes = a["high_quality_run_codes"]
        p0, G = len(out), 0.0
        for q in range(hq_start, min(hq_end, len(codes))):
            code = codes[q]
            if code < 0 or code >= run_count:
                continue
            sel = _get(a["selected_rows_by_run"], sel_start + code)
            if sel < 0:
                continue
            W = Sdp = Sdo = 0.0
            SW, SP, SO = list(zeros), list(zeros), list(zeros)
            for e in range(n_e):
                bp, bo, bv, dbp, dbo, dbv = bases[e]
                cur = _get(a["current_rows_by_run"], _get(a["entry_current_starts"], g_start + e) + code)
                if cur < 0:
                    continue
                _get(lq, cur)
                if _div(1.0, _floor(var[cur], eps)) + vfloor >= _div(1.0, _floor(bv, eps)):
                    continue
                aec = _get(a["average_e_c"], cur)
                c_last = _get(coef, nc - 1)
                T = (aec * c_last) * c_last + (var[cur] + bv)
                if eps >= T:
                    continue
                w = _div(1.0, T)
                W = W + w
                d_p = pred[cur] - bp
                d_o = _get(lq, sel) - bo
                Sdp = Sdp + w * d_p
                Sdo = Sdo + w * d_o
                if grad:
                    for k in range(nc):
                        dT = dv[cur][k] + dbv[k]
                        if k == nc - 1:
                            dT = dT + (aec + aec) * c_last
                        dw = _div(-dT, T * T)
                        SW[k] = SW[k] + dw
                        SP[k] = (d_p * dw + (dp[cur][k] - dbp[k]) * w) + SP[k]
                        SO[k] = (dw * d_o - dbo[k] * w) + SO[k]
            if len(out) >= max_points or eps >= W:
                continue
            o = _get(lq, sel)
            row = [o, (_div(Sdp, W) - _div(Sdo, W)) + o, _div(1.0, W), 0.0, 0.0, None, None]
            if grad:
                WW = W * W
                row[5] = [_div(SP[k] * W - Sdp * SW[k], WW) - _div(SO[k] * W - Sdo * SW[k], WW) for k in range(nc)]
                row[6] = [_div(-SW[k], WW) for k in range(nc)]
            out.append(row)
            G = G + o
        m = len(out) - p0
        if m >= 2:
            for row in out[p0:]:
                row[3], row[4] = G / float(m), float(m)
        else:
            del out[p0:]
    return out


def rank_quantiles(means, sizes, n_values, n):
    vals, i = [], 0
    while i < n_values:
        if math.isfinite(means[i]):
            vals.append(means[i])
        step = _trunc_i64(sizes[i])
        i += step if step >= 2 else 1
    if not vals:
        return [0.0] * n
    vals.sort(key=lambda x: (x, math.copysign(1.0, x)))
    f = len(vals)
    return [vals[min(_trunc_i64(((j + 1.0) / n) * f), f - 1)] for j in range(n)]


def evaluate(args, grad=True):
    """(loss, gradient or None, slope_term, gap_term, variance_term, n_points) for the 29 arguments."""
    a = {}
    for name, v in zip(NAMES, args):
        a[name] = v.tolist() if hasattr(v, "tolist") else v
    nc, eps = len(a["coefficients"]), a["epsilon"]
    pred, var, dp, dv = forward(a, grad)
    pts = points(a, pred, var, dp, dv, grad)
    n = len(pts)
    if n < 2:
        return a["fail_loss"], ([0.0] * nc if grad else None), a["fail_loss"], 0.0, 0.0, n
    R = a["rank_count"]
    t = rank_quantiles([p[3] for p in pts], [p[4] for p in pts], n, R)

    def rank(m):
        return sum(1 for tj in t if tj <= m)

    ranks = [rank(p[3]) for p in pts]
    zero = [0.0] * nc
    mse, gap, slope, ov, csd, vsum, count = ([0.0] * R for _ in range(7))
    d_mse, d_gap, d_slope, d_csd, d_vs = ([zero] * R for _ in range(5))
    for j in range(R):
        mem = [p for p, rk in zip(pts, ranks) if rk <= j]
        n_j = len(mem)
        count[j] = float(n_j)
        if n_j < 2:
            continue
        So = Sp = 0.0
        md = list(zero)
        for p in mem:
            So, Sp = So + p[0], Sp + p[1]
            if grad:
                md = [md[k] + p[5][k] for k in range(nc)]
        nd = float(n_j)
        mo, mp = So / nd, Sp / nd
        md = [x / nd for x in md]
        Sres = Spp = Soo = Scov = Sa = Sb = D = V = 0.0
        A = [list(zero) for _ in range(7)]
        for p in mem:
            res = p[1] - p[0]
            o = p[0] - mo
            q = p[1] - mp
            Sres = Sres + res * res
            Spp = Spp + q * q
            Soo = Soo + o * o
            Scov = Scov + o * q
            Sa = Sa + ((q * (o * q)) * q)
            Sb = Sb + ((o * (o * o)) * q)
            D = D + (q - o) * (q - o)
            V = V + p[2]
            if grad:
                for k in range(nc):
                    g = p[5][k]
                    dq = g - md[k]
                    A[0][k] = A[0][k] + (res + res) * g
                    A[1][k] = A[1][k] + (q + q) * dq
                    A[2][k] = A[2][k] + o * dq
                    A[3][k] = A[3][k] + (((o * 3.0) * q) * q) * dq
                    A[4][k] = A[4][k] + (o * (o * o)) * dq
                    A[5][k] = A[5][k] + ((q - o) + (q - o)) * dq
                    A[6][k] = A[6][k] + p[6][k]
        cov = Scov / nd
        c3 = cov * 3.0
        var_p, var_o = Spp / nd, Soo / nd
        k31 = Sa / nd - c3 * var_p
        k13 = Sb / nd - c3 * var_o
        rho = _div(k31, _floor(k13, eps))
        s = _sqrt(_floor(rho, eps))
        mse[j], gap[j], slope[j] = Sres / nd, abs(k31) - abs(k13), s
        ov[j], csd[j], vsum[j] = var_o, D, V
        if grad:
            rows = [[], [], [], [], []]
            for k in range(nc):
                a0, a1, a2, a3, a4 = (A[i][k] / nd for i in range(5))
                dk31 = a3 - (a1 * cov + var_p * a2) * 3.0
                dk13 = a4 - (a2 * var_o) * 3.0
                drho = _div(dk31, eps) if eps > k13 else _div(dk31 * k13 - dk13 * k31, k13 * k13)
                rows[0].append(a0)
                rows[1].append(dk31 * _sign(k31) - dk13 * _sign(k13))
                rows[2].append(_div(drho * 0.5, s) if rho > eps else 0.0)
                rows[3].append(A[5][k])
                rows[4].append(A[6][k])
            d_mse[j], d_gap[j], d_slope[j], d_csd[j], d_vs[j] = rows

    L = R - 1
    ap = a["accuracy_proportion"]
    acc = 0.0 if not ap >= 0.0 else min(ap, 1.0)
    b = 1.0 - acc
    w, r = a["variance_loss_weight"], a["var_overfit_ratio"]
    slope_term = mse[L] * b
    gs = [d_mse[L][k] * b for k in range(nc)]
    for j in range(R):
        if count[j] < 2:
            continue
        z = (_div(mse[j], _floor(ov[j], eps)) + eps) * b + slope[j]
        if z < 1:
            N = (z - 1.0) * gap[j]
            slope_branch = not (-eps < slope[j] - 1.0)
            Dn = slope[j] - 1.0 if slope_branch else -eps
            T = _div(N, Dn)
            slope_term = slope_term + abs(T)
            c1 = _div(b, _floor(ov[j], eps))
            for k in range(nc):
                dz = d_mse[j][k] * c1 + d_slope[j][k]
                dN = d_gap[j][k] * (z - 1.0) + dz * gap[j]
                dDn = d_slope[j][k] if slope_branch else 0.0
                gs[k] = gs[k] + _div(dN * Dn - dDn * N, Dn * Dn) * _sign(T)
        elif gap[j] > 0:
            slope_term = slope_term + gap[j]
            gs = [gs[k] + d_gap[j][k] for k in range(nc)]
    gap_term, gg = 0.0, list(zero)
    if acc >= 1.0:
        for j in range(R):
            gap_term = gap_term + abs(gap[j])
            gg = [gg[k] + d_gap[j][k] * _sign(gap[j]) for k in range(nc)]
    variance_term, gv = 0.0, list(zero)
    if not 0.0 >= w:
        D, V = csd[L], vsum[L]
        t1 = t2 = 0.0
        if D > V:
            q1 = _div(D - V, D + V)
            t1 = q1 * q1
            for k in range(nc):
                dD, dV = d_csd[L][k], d_vs[L][k]
                gv[k] = gv[k] + (q1 + q1) * _div((dD - dV) * (D + V) - (dD + dV) * (D - V), (D + V) * (D + V))
        rV = V * r
        if rV > D:
            q2 = _div(rV - D, D + rV)
            t2 = q2 * q2
            for k in range(nc):
                dD, dV = d_csd[L][k], d_vs[L][k]
                gv[k] = gv[k] + (q2 + q2) * _div((r * dV - dD) * (D + rV) - (r * dV + dD) * (rV - D),
                                                 (D + rV) * (D + rV))
        variance_term = t1 + t2
    loss = w * variance_term + (slope_term + gap_term)
    gradient = [w * gv[k] + (gs[k] + gg[k]) for k in range(nc)] if grad else None
    return loss, gradient, slope_term, gap_term, variance_term, n
