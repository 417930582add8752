// Rank thresholds over the points' group means, the per-threshold statistics
// and the loss assembly, templated on whether gradients are formed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quantums/forward.hpp"
#include "quantums/utils.hpp"

namespace quantums {

// IEEE totalOrder key of a double: -0.0 sorts before +0.0.
inline int64_t total_order_key(double x) {
    int64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // Read as signed integers, the bit patterns of negative doubles run backwards, so their lower
    // 63 bits are flipped: -2.0 then gets a smaller key than -1.0. The sign bit stays put, which
    // makes the mapping its own inverse; rank_quantiles relies on that to turn keys back into
    // doubles.
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

// n quantile thresholds of the finite values met when stepping through
// `means` by `sizes` (the first point of every group in a point table).
inline Buffer<double> rank_quantiles(const double* means, const double* sizes, uint64_t n_values, uint64_t n) {
    Buffer<double> out(n);
    std::vector<int64_t> keys;
    uint64_t i = 0;
    while (i < n_values) {
        if (std::isfinite(means[i])) keys.push_back(total_order_key(means[i]));
        int64_t step = bind::saturating_cast<int64_t>(sizes[i]);
        // A size below 2 moves on by one point, so zero or negative sizes cannot stall the loop.
        // With sizes 3, 3, 3, 2, 2 the points read are 0 and 3. A non-finite mean adds no key, but
        // its group is still stepped over.
        if (step < 2) step = 1;
        i += static_cast<uint64_t>(step);
    }
    const uint64_t f = keys.size();
    // With no finite mean the thresholds keep the buffer's zero fill; the clamp to f - 1 below
    // would wrap for f = 0.
    if (f == 0) return out;
    std::sort(keys.begin(), keys.end());
    std::vector<double> sorted(f);
    for (uint64_t j = 0; j < f; ++j) {
        const int64_t b = keys[j] < 0 ? keys[j] ^ INT64_MAX : keys[j];
        std::memcpy(&sorted[j], &b, sizeof b);
    }
    for (uint64_t j = 0; j < n; ++j) {
        // Threshold j sits at the fraction (j + 1) / n of the sorted values. For f = 10 and n = 4,
        // x is 2.5, 5, 7.5 and 10, giving indices 2, 5, 7 and, after the clamp, 9. The last
        // threshold is therefore the largest finite value met, and the thresholds never decrease,
        // as rank_of needs.
        const double x = ((static_cast<double>(j) + 1.0) / static_cast<double>(n)) * static_cast<double>(f);
        const int64_t t = bind::saturating_cast<int64_t>(x);
        uint64_t idx = t < 0 ? 0 : static_cast<uint64_t>(t);
        if (idx >= f) idx = f - 1;
        out[j] = sorted[idx];
    }
    return out;
}

// Per-threshold statistics of the members; gradients only on the gradient path.
struct ThresholdStats {
    // One slot per threshold. mse and observed_variance are means over the members,
    // centred_sq_diff and variance_sum are plain sums. Thresholds with fewer than two members keep
    // zeros in everything except count, so count has to be checked before a zero is read as a
    // result.
    Buffer<double> mse, cumulant_gap, cumulant_slope, observed_variance, centred_sq_diff, variance_sum, count;
    // R x n_coefficients, gradient path only.
    Buffer<double> d_mse, d_cumulant_gap, d_cumulant_slope, d_centred_sq_diff, d_variance_sum;
};

// Seven zero-filled vectors of length n.
inline ThresholdStats quantums_workspace7(uint64_t n) {
    ThresholdStats s;
    s.mse = Buffer<double>(n);
    s.cumulant_gap = Buffer<double>(n);
    s.cumulant_slope = Buffer<double>(n);
    s.observed_variance = Buffer<double>(n);
    s.centred_sq_diff = Buffer<double>(n);
    s.variance_sum = Buffer<double>(n);
    s.count = Buffer<double>(n);
    return s;
}

// The number of thresholds t <= m (sorted thresholds; NaN counts none).
inline uint64_t rank_of(const Buffer<double>& t, double m) {
    // Thresholds before lo are known to be <= m, those from hi on are not. Equal thresholds are
    // stepped past: for 1, 2, 2, 5 and m = 2 the result is 3.
    uint64_t lo = 0, hi = t.size();
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (t[mid] <= m) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Handles one threshold at a time in two passes over the points: the first gets the member count
// and the means, the second sums powers of the deviations from those means. The gradient code
// follows the same passes, since the derivative of a deviation needs the mean derivative. The
// thresholds must be sorted.
template <bool WithGradient>
ThresholdStats rank_statistics(const PointTable& pts, const Buffer<double>& thresholds, uint64_t nc, double eps) {
    const uint64_t R = thresholds.size();
    const uint64_t n = pts.n_points;
    ThresholdStats st = quantums_workspace7(R);
    if constexpr (WithGradient) {
        st.d_mse = zero_matrix(R, nc);
        st.d_cumulant_gap = zero_matrix(R, nc);
        st.d_cumulant_slope = zero_matrix(R, nc);
        st.d_centred_sq_diff = zero_matrix(R, nc);
        st.d_variance_sum = zero_matrix(R, nc);
    }
    // Point i is a member of threshold j when its rank is at most j.
    std::vector<uint64_t> rank(n);
    // A rank of at most j means that the group mean lies strictly below threshold j. With
    // thresholds 1, 2, 5 a mean of 2 has rank 2 and belongs to index 2 alone. A NaN mean has rank
    // 0 and belongs to all of them.
    for (uint64_t i = 0; i < n; ++i) rank[i] = rank_of(thresholds, pts.group_mean[i]);
    // Gradient scratch: mean_d and the seven accumulators A0..A6.
    Buffer<double> scratch(WithGradient ? bind::checked_mul(nc, 8) : 0);
    for (uint64_t j = 0; j < R; ++j) {
        uint64_t n_j = 0;
        double So = 0.0, Sp = 0.0;
        double* mean_d = scratch.data();
        // The accumulators are shared by all thresholds, so they must be cleared before the next
        // one adds to them.
        if constexpr (WithGradient) std::fill(scratch.begin(), scratch.end(), 0.0);
        for (uint64_t i = 0; i < n; ++i) {
            if (rank[i] > j) continue;
            ++n_j;
            So = So + pts.observed[i];
            Sp = Sp + pts.predicted[i];
            if constexpr (WithGradient) {
                const double* g = pts.d_predicted.data() + i * nc;
                for (uint64_t k = 0; k < nc; ++k) mean_d[k] = mean_d[k] + g[k];
            }
        }
        st.count[j] = static_cast<double>(n_j);
        if (n_j < 2) continue;
        const double nd = static_cast<double>(n_j);
        const double mo = So / nd;
        const double mp = Sp / nd;
        if constexpr (WithGradient)
            for (uint64_t k = 0; k < nc; ++k) mean_d[k] = mean_d[k] / nd;

        double S_res = 0.0, S_pp = 0.0, S_oo = 0.0, S_cov = 0.0, S_a = 0.0, S_b = 0.0, D = 0.0, V = 0.0;
        double* A0 = scratch.data() + nc;
        double* A1 = A0 + nc;
        double* A2 = A1 + nc;
        double* A3 = A2 + nc;
        double* A4 = A3 + nc;
        double* A5 = A4 + nc;
        double* A6 = A5 + nc;
        for (uint64_t i = 0; i < n; ++i) {
            if (rank[i] > j) continue;
            const double res = pts.predicted[i] - pts.observed[i];
            const double o = pts.observed[i] - mo;
            const double q = pts.predicted[i] - mp;
            S_res = S_res + res * res;
            S_pp = S_pp + q * q;
            S_oo = S_oo + o * o;
            S_cov = S_cov + o * q;
            // S_a sums o * q^3 and S_b sums o^3 * q. The bracketing sets the order of rounding, so
            // regrouping the factors can change the last bits.
            S_a = S_a + ((q * (o * q)) * q);
            S_b = S_b + ((o * (o * o)) * q);
            D = D + (q - o) * (q - o);
            V = V + pts.variance[i];
            if constexpr (WithGradient) {
                const double* gp = pts.d_predicted.data() + i * nc;
                const double* gv = pts.d_variance.data() + i * nc;
                // Chain rule factors that do not depend on k. The observed deviation o is constant
                // in the coefficients, so o * q^3 differentiates to 3 * o * q^2 * dq and o^3 * q
                // to o^3 * dq.
                const double rr = res + res, qq = q + q, o3qq = ((o * 3.0) * q) * q, ooo = o * (o * o),
                             qo2 = (q - o) + (q - o);
                for (uint64_t k = 0; k < nc; ++k) {
                    const double g = gp[k];
                    const double dq = g - mean_d[k];
                    // The residual is not centred, so its derivative is the raw g; the centred
                    // terms use dq.
                    A0[k] = A0[k] + rr * g;
                    A1[k] = A1[k] + qq * dq;
                    A2[k] = A2[k] + o * dq;
                    A3[k] = A3[k] + o3qq * dq;
                    A4[k] = A4[k] + ooo * dq;
                    A5[k] = A5[k] + qo2 * dq;
                    A6[k] = A6[k] + gv[k];
                }
            }
        }
        const double cov = S_cov / nd;
        const double c3 = cov * 3.0;
        const double var_p = S_pp / nd;
        const double var_o = S_oo / nd;
        // Fourth-order cross cumulants: the mean of o * q^3 less 3 * cov * var_p, and the mirrored
        // form for o^3 * q. Two members deviating by -1 and 1 in both series have cov and both
        // variances 1, so k31 = k13 = 1 - 3 = -2.
        const double k31 = S_a / nd - c3 * var_p;
        const double k13 = S_b / nd - c3 * var_o;
        // With a positive epsilon the two floors keep the divisor and the root's argument
        // positive. For k31 = k13 = -2, k13 is floored to epsilon, rho turns out negative and is
        // floored too, so the slope is sqrt(epsilon), while the gap is 2 - 2 = 0.
        const double rho = k31 / floored(k13, eps);
        const double s = std::sqrt(floored(rho, eps));
        st.mse[j] = S_res / nd;
        st.cumulant_gap[j] = std::fabs(k31) - std::fabs(k13);
        st.cumulant_slope[j] = s;
        st.observed_variance[j] = var_o;
        st.centred_sq_diff[j] = D;
        st.variance_sum[j] = V;
        if constexpr (WithGradient) {
            const double s31 = sign_of(k31), s13 = sign_of(k13);
            double* d_mse = st.d_mse.data() + j * nc;
            double* d_gap = st.d_cumulant_gap.data() + j * nc;
            double* d_slope = st.d_cumulant_slope.data() + j * nc;
            double* d_csd = st.d_centred_sq_diff.data() + j * nc;
            double* d_vs = st.d_variance_sum.data() + j * nc;
            for (uint64_t k = 0; k < nc; ++k) {
                const double a0 = A0[k] / nd, a1 = A1[k] / nd, a2 = A2[k] / nd, a3 = A3[k] / nd, a4 = A4[k] / nd;
                // a1 is the derivative of var_p and a2 that of cov, so the product cov * var_p
                // gives two terms here; var_o is constant and leaves one in dk13.
                const double dk31 = a3 - (a1 * cov + var_p * a2) * 3.0;
                const double dk13 = a4 - (a2 * var_o) * 3.0;
                // Where k13 was floored the divisor is the constant epsilon, so the quotient rule
                // applies only above the floor. The slope's derivative is likewise zero where rho
                // was floored.
                const double drho = (eps > k13) ? dk31 / eps : (dk31 * k13 - dk13 * k31) / (k13 * k13);
                d_mse[k] = a0;
                d_gap[k] = dk31 * s31 - dk13 * s13;
                d_slope[k] = (rho > eps) ? (drho * 0.5) / s : 0.0;
                d_csd[k] = A5[k];
                d_vs[k] = A6[k];
            }
        }
    }
    return st;
}

// The three components and the loss; on the gradient path also the gradient
// (res.gradient, n_coefficients long, zero-filled by the caller).
template <bool WithGradient>
void assemble_loss(const ThresholdStats& st, const QuantumsInputs& in, LossResult& res) {
    // There must be at least one threshold, as L = R - 1 is unsigned. L picks the last one, whose
    // member set is the widest.
    const uint64_t R = st.count.size();
    const uint64_t L = R - 1;
    const uint64_t nc = in.n_coefficients();
    const double eps = in.epsilon;
    const double w = in.variance_loss_weight;
    const double r = in.var_overfit_ratio;
    double a = in.accuracy_proportion;
    if (!(a >= 0.0)) a = 0.0;  // NaN counts as 0
    else if (a > 1.0) a = 1.0;
    const double b = 1.0 - a;

    // grad_s, grad_g, grad_v side by side.
    Buffer<double> grads(WithGradient ? bind::checked_mul(nc, 3) : 0);
    double* grad_s = grads.data();
    double* grad_g = grad_s + (WithGradient ? nc : 0);
    double* grad_v = grad_g + (WithGradient ? nc : 0);

    double slope = st.mse[L] * b;
    if constexpr (WithGradient)
        for (uint64_t k = 0; k < nc; ++k) grad_s[k] = st.d_mse[L * nc + k] * b;
    for (uint64_t j = 0; j < R; ++j) {
        if (!(st.count[j] >= 2.0)) continue;
        const double cs = st.cumulant_slope[j];
        const double gap = st.cumulant_gap[j];
        // z is the normalised error weighted by b, plus the slope. Below 1, the gap is scaled by
        // (1 - z) / (1 - cs): with cs = 0.5, z = 0.75 and gap = 0.4, N = -0.1, Dn = -0.5 and T =
        // 0.2.
        const double z = (st.mse[j] / floored(st.observed_variance[j], eps) + eps) * b + cs;
        if (z < 1.0) {
            const double N = (z - 1.0) * gap;
            // Dn is the smaller of cs - 1 and -epsilon, so it stays at least epsilon away from
            // zero when cs approaches 1. slope_branch records the choice, because the constant
            // -epsilon has no derivative.
            const bool slope_branch = !(-eps < cs - 1.0);
            const double Dn = slope_branch ? cs - 1.0 : -eps;
            const double T = N / Dn;
            slope = slope + std::fabs(T);
            if constexpr (WithGradient) {
                const double c1 = b / floored(st.observed_variance[j], eps);
                const double sT = sign_of(T);
                const double DD = Dn * Dn;
                const double* dm = st.d_mse.data() + j * nc;
                const double* dg = st.d_cumulant_gap.data() + j * nc;
                const double* dsl = st.d_cumulant_slope.data() + j * nc;
                for (uint64_t k = 0; k < nc; ++k) {
                    const double dz = dm[k] * c1 + dsl[k];
                    const double dN = dg[k] * (z - 1.0) + dz * gap;
                    const double dDn = slope_branch ? dsl[k] : 0.0;
                    grad_s[k] = grad_s[k] + ((dN * Dn - dDn * N) / DD) * sT;
                }
            }
        } else if (gap > 0.0) {
            // From z = 1 up, a negative gap costs nothing and a positive one counts in full; a NaN
            // z lands here as well.
            slope = slope + gap;
            if constexpr (WithGradient) {
                const double* dg = st.d_cumulant_gap.data() + j * nc;
                for (uint64_t k = 0; k < nc; ++k) grad_s[k] = grad_s[k] + dg[k];
            }
        }
    }

    double gap_term = 0.0;
    // Counted only at full accuracy weight, where b = 0 takes the mse out of the slope term.
    if (a >= 1.0) {
        for (uint64_t j = 0; j < R; ++j) {
            gap_term = gap_term + std::fabs(st.cumulant_gap[j]);
            if constexpr (WithGradient) {
                const double sg = sign_of(st.cumulant_gap[j]);
                const double* dg = st.d_cumulant_gap.data() + j * nc;
                for (uint64_t k = 0; k < nc; ++k) grad_g[k] = grad_g[k] + dg[k] * sg;
            }
        }
    }

    double variance_term = 0.0;
    if (!(0.0 >= w)) {  // a NaN weight counts as positive
        const double D = st.centred_sq_diff[L];
        const double V = st.variance_sum[L];
        const double* dD = WithGradient ? st.d_centred_sq_diff.data() + L * nc : nullptr;
        const double* dV = WithGradient ? st.d_variance_sum.data() + L * nc : nullptr;
        double term1 = 0.0, term2 = 0.0;
        // D between V * r and V costs nothing; outside, the relative distance to the bound that
        // was crossed is squared. With V = 4 and r = 0.5, D = 6 gives (2 / 10)^2 = 0.04, D = 1
        // gives (1 / 3)^2 and D = 3 gives 0.
        if (D > V) {
            const double q1 = (D - V) / (D + V);
            term1 = q1 * q1;
            if constexpr (WithGradient) {
                const double s = D + V, dif = D - V, ss = s * s;
                for (uint64_t k = 0; k < nc; ++k)
                    grad_v[k] = grad_v[k] + (q1 + q1) * (((dD[k] - dV[k]) * s - (dD[k] + dV[k]) * dif) / ss);
            }
        }
        const double rV = V * r;
        if (rV > D) {
            const double q2 = (rV - D) / (D + rV);
            term2 = q2 * q2;
            if constexpr (WithGradient) {
                const double s = D + rV, dif = rV - D, ss = s * s;
                for (uint64_t k = 0; k < nc; ++k)
                    grad_v[k] = grad_v[k] + (q2 + q2) * (((r * dV[k] - dD[k]) * s - (r * dV[k] + dD[k]) * dif) / ss);
            }
        }
        variance_term = term1 + term2;
    }

    res.loss = w * variance_term + (slope + gap_term);
    res.slope_term = slope;
    res.gap_term = gap_term;
    res.variance_term = variance_term;
    // Same weights as in the loss; grad_v is still zero when the variance term was skipped.
    if constexpr (WithGradient)
        for (uint64_t k = 0; k < nc; ++k) res.gradient[k] = w * grad_v[k] + (grad_s[k] + grad_g[k]);
}

}  // namespace quantums
