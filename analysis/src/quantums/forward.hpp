// The forward error model and the group and point stage of the quantification
// loss, templated on whether coefficient gradients are formed. Both paths run
// the same statements for every shared value, so the loss, its components and
// the point count agree bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "quantums/utils.hpp"

namespace quantums {

// Per feature row: the predicted log quantity, its variance and, on the
// gradient path, the six slot derivatives. A Jacobian row has at most three
// non-zero entries per matrix; the dense rows are rebuilt on demand by
// JacobianRows from these terms with the same accumulation order.
struct ForwardModel {
    Buffer<double> predicted;
    Buffer<double> variance;
    Buffer<double> slot_terms;  // n_features x 6, gradient path only
};

template <bool WithGradient>
ForwardModel forward_error_model(const QuantumsInputs& in) {
    const uint64_t n = in.n_features();
    const double eps = in.epsilon;
    ForwardModel fm{Buffer<double>(n), Buffer<double>(n), Buffer<double>()};
    if constexpr (WithGradient) fm.slot_terms = zero_matrix(n, 6);
    for (uint64_t r = 0; r < n; ++r) {
        const double ec = in.e_c.at(r);
        const double es = in.e_s.at(r);
        double c[6];
        for (uint64_t j = 0; j < 6; ++j)
            c[j] = in.coefficients.at(static_cast<uint64_t>(in.coefficient_indices(r, j)));
        const double sc = std::sqrt(floored(ec, eps));
        const double ss = std::sqrt(floored(es, eps));
        const double scs = std::sqrt(floored(sc * ss, eps));
        fm.predicted[r] = ((in.log_quantities[r] - (sc * c[0]) * c[0]) - (ss * c[1]) * c[1]) - (scs * c[2]) * c[2];
        fm.variance[r] = ((((c[3] * c[3] + in.min_corr_variance) * ec) + in.variance_floor) + (es * c[4]) * c[4]) +
                         ((sc * ss) * c[5]) * c[5];
        if constexpr (WithGradient) {
            double* t = fm.slot_terms.data() + r * 6;
            t[0] = (sc + sc) * c[0];
            t[1] = (ss + ss) * c[1];
            t[2] = (scs + scs) * c[2];
            t[3] = (ec + ec) * c[3];
            t[4] = (es + es) * c[4];
            t[5] = ((sc * ss) + (sc * ss)) * c[5];
        }
    }
    return fm;
}

// Dense Jacobian rows of one feature row in two zeroed scratch rows, built
// exactly as the zero-filled dense matrices accumulate them (slot order, so a
// coefficient named twice adds both contributions), and cleared after use.
class JacobianRows {
public:
    explicit JacobianRows(uint64_t n_coef) : dp_(n_coef), dv_(n_coef) {}
    const double* d_predicted() const { return dp_.data(); }
    const double* d_variance() const { return dv_.data(); }

    void load(const QuantumsInputs& in, const ForwardModel& fm, uint64_t r) {
        const double* t = fm.slot_terms.data() + r * 6;
        for (uint64_t j = 0; j < 6; ++j) k_[j] = static_cast<uint64_t>(in.coefficient_indices(r, j));
        dp_[k_[0]] = dp_[k_[0]] - t[0];
        dp_[k_[1]] = dp_[k_[1]] - t[1];
        dp_[k_[2]] = dp_[k_[2]] - t[2];
        dv_[k_[3]] = t[3] + dv_[k_[3]];
        dv_[k_[4]] = t[4] + dv_[k_[4]];
        dv_[k_[5]] = t[5] + dv_[k_[5]];
    }
    void clear() {
        dp_[k_[0]] = dp_[k_[1]] = dp_[k_[2]] = 0.0;
        dv_[k_[3]] = dv_[k_[4]] = dv_[k_[5]] = 0.0;
    }

private:
    Buffer<double> dp_, dv_;
    uint64_t k_[6] = {};
};

// The points of the group stage. Rows hold min(max_points, reachable run
// positions): the point count can never exceed either.
struct PointTable {
    Buffer<double> observed, predicted, variance, group_mean, group_size;
    Buffer<double> d_predicted, d_variance;  // rows x n_coefficients, gradient path only
    uint64_t rows = 0;
    uint64_t n_points = 0;
};

// Five zero-filled vectors of length n.
inline PointTable quantums_workspace5(uint64_t n) {
    PointTable t{Buffer<double>(n), Buffer<double>(n), Buffer<double>(n), Buffer<double>(n), Buffer<double>(n), {}, {}, n, 0};
    return t;
}

// How many run positions the groups can visit, counted over the groups the
// point stage reaches before a table it needs ends (it faults there). Every
// point consumes one visited position, so this bounds the point count.
inline uint64_t reachable_run_positions(const QuantumsInputs& in) {
    const uint64_t n_codes = in.high_quality_run_codes.size;
    uint64_t total = 0;
    for (uint64_t g = 0; g < in.group_entry_starts.size; ++g) {
        if (g >= in.group_entry_ends.size) break;
        if (static_cast<uint64_t>(in.group_entry_ends[g]) == static_cast<uint64_t>(in.group_entry_starts[g])) continue;
        if (g >= in.group_high_quality_starts.size || g >= in.group_high_quality_ends.size) break;
        const uint64_t lo = static_cast<uint64_t>(in.group_high_quality_starts[g]);
        const uint64_t hi = std::min(static_cast<uint64_t>(in.group_high_quality_ends[g]), n_codes);
        if (lo < hi && __builtin_add_overflow(total, hi - lo, &total)) return UINT64_MAX;
    }
    return total;
}

// Per-group entry bases, reused across groups (grown as needed).
struct EntryBases {
    Buffer<double> predicted, observed, variance;
    Buffer<double> d_predicted, d_observed, d_variance;  // n_e x n_coefficients, gradient path only
    uint64_t capacity = 0;

    // Room for the entries of a group that can be reached: entry numbers past
    // the entry tables fault before their base is stored. The full count is
    // still a checked size (a reversed entry range faults here); the gradient
    // rows are sized from the capped count, so both paths reach the same fault.
    template <bool WithGradient>
    void reserve(const QuantumsInputs& in, uint64_t g_start, uint64_t n_e) {
        bind::checked_bytes(n_e, 3 * sizeof(double));
        const uint64_t tables = std::min(in.entry_base_starts.size, in.entry_base_ends.size);
        const uint64_t reachable = g_start >= tables ? 0 : tables - g_start;
        const uint64_t need = std::min(n_e, reachable);
        if constexpr (WithGradient)
            bind::checked_bytes(bind::checked_mul(need, in.n_coefficients()), 3 * sizeof(double));
        if (need <= capacity) return;
        predicted = Buffer<double>(need);
        observed = Buffer<double>(need);
        variance = Buffer<double>(need);
        if constexpr (WithGradient) {
            const uint64_t nc = in.n_coefficients();
            d_predicted = zero_matrix(need, nc);
            d_observed = zero_matrix(need, nc);
            d_variance = zero_matrix(need, nc);
        }
        capacity = need;
    }
};

// Gradient accumulators of one weighted sum (three n_coefficients vectors).
struct SumGradients {
    Buffer<double> w, p, o;
    explicit SumGradients(uint64_t n) : w(n), p(n), o(n) {}
    void zero() {
        std::fill(w.begin(), w.end(), 0.0);
        std::fill(p.begin(), p.end(), 0.0);
        std::fill(o.begin(), o.end(), 0.0);
    }
};

// Entry e's base: the precision-weighted means over its base items.
template <bool WithGradient>
void compute_entry_base(const QuantumsInputs& in, const ForwardModel& fm, EntryBases& bases, uint64_t e,
                        uint64_t a, JacobianRows* jac, SumGradients* sg) {
    const uint64_t n_feat = in.n_features();
    const uint64_t nc = in.n_coefficients();
    const double eps = in.epsilon;
    const uint64_t b_start = static_cast<uint64_t>(in.entry_base_starts.at(a));
    const uint64_t b_end = static_cast<uint64_t>(in.entry_base_ends.at(a));
    bind::check_index(e, bases.capacity);
    double W = 0.0, Sp = 0.0, So = 0.0;
    if constexpr (WithGradient) sg->zero();
    for (uint64_t b = b_start; b < b_end; ++b) {
        const uint64_t i = static_cast<uint64_t>(in.base_indices.at(b));
        const uint64_t f = static_cast<uint64_t>(in.base_reference_indices.at(b));
        bind::check_index(i, n_feat);
        bind::check_index(f, n_feat);
        const double v = floored(fm.variance[i], eps);
        const double w = 1.0 / v;
        const double pred = fm.predicted[i];
        const double obs = in.log_quantities[f];
        W = W + w;
        Sp = Sp + w * pred;
        So = So + w * obs;
        if constexpr (WithGradient) {
            // The base weight differentiates through its floor.
            jac->load(in, fm, i);
            const double* dp = jac->d_predicted();
            const double* dv = jac->d_variance();
            const double vv = v * v;
            double* SW = sg->w.data();
            double* SP = sg->p.data();
            double* SO = sg->o.data();
            for (uint64_t k = 0; k < nc; ++k) {
                const double dw = (-dv[k]) / vv;
                SW[k] = SW[k] + dw;
                SP[k] = (pred * dw + dp[k] * w) + SP[k];
                SO[k] = dw * obs + SO[k];
            }
            jac->clear();
        }
    }
    double* dbp = nullptr;
    double* dbo = nullptr;
    double* dbv = nullptr;
    if constexpr (WithGradient) {
        dbp = bases.d_predicted.data() + e * nc;
        dbo = bases.d_observed.data() + e * nc;
        dbv = bases.d_variance.data() + e * nc;
    }
    if (eps >= W) {
        bases.predicted[e] = bases.observed[e] = bases.variance[e] = 0.0;
        if constexpr (WithGradient) {
            std::fill(dbp, dbp + nc, 0.0);
            std::fill(dbo, dbo + nc, 0.0);
            std::fill(dbv, dbv + nc, 0.0);
        }
        return;
    }
    bases.predicted[e] = Sp / W;
    bases.observed[e] = So / W;
    bases.variance[e] = 1.0 / W;
    if constexpr (WithGradient) {
        const double WW = W * W;
        const double* SW = sg->w.data();
        const double* SP = sg->p.data();
        const double* SO = sg->o.data();
        for (uint64_t k = 0; k < nc; ++k) {
            dbp[k] = (SP[k] * W - Sp * SW[k]) / WW;
            dbo[k] = (SO[k] * W - So * SW[k]) / WW;
            dbv[k] = (-SW[k]) / WW;
        }
    }
}

// Groups -> points: one point per high-quality run whose entries carry
// weight; groups keeping fewer than two points are dropped.
template <bool WithGradient>
PointTable collect_points(const QuantumsInputs& in, const ForwardModel& fm) {
    const uint64_t n_feat = in.n_features();
    const uint64_t nc = in.n_coefficients();
    const double eps = in.epsilon;
    const double vfloor = in.variance_floor;

    PointTable pts = quantums_workspace5(std::min(in.max_points, reachable_run_positions(in)));
    if constexpr (WithGradient) {
        pts.d_predicted = zero_matrix(pts.rows, nc);
        pts.d_variance = zero_matrix(pts.rows, nc);
    }
    EntryBases bases;
    JacobianRows jac(WithGradient ? nc : 0);
    SumGradients sg(WithGradient ? nc : 0);

    const uint64_t n_codes = in.high_quality_run_codes.size;
    uint64_t p = 0;
    for (uint64_t g = 0; g < in.group_entry_starts.size; ++g) {
        const uint64_t g_start = static_cast<uint64_t>(in.group_entry_starts[g]);
        const uint64_t g_end = static_cast<uint64_t>(in.group_entry_ends.at(g));
        const uint64_t n_e = g_end - g_start;  // a reversed range wraps and faults when sized
        if (n_e == 0) continue;
        bases.reserve<WithGradient>(in, g_start, n_e);
        for (uint64_t e = 0; e < n_e; ++e) compute_entry_base<WithGradient>(in, fm, bases, e, g_start + e, &jac, &sg);

        const uint64_t hq_start = static_cast<uint64_t>(in.group_high_quality_starts.at(g));
        const uint64_t hq_end = std::min(static_cast<uint64_t>(in.group_high_quality_ends.at(g)), n_codes);
        const uint64_t sel_start = static_cast<uint64_t>(in.group_selected_starts.at(g));
        const int64_t run_count = in.group_run_counts.at(g);
        const uint64_t p0 = p;
        double group_sum = 0.0;
        for (uint64_t q = hq_start; q < hq_end; ++q) {
            const int64_t code = in.high_quality_run_codes[q];
            if (code < 0 || code >= run_count) continue;
            const int64_t sel = in.selected_rows_by_run.at(sel_start + static_cast<uint64_t>(code));
            if (sel < 0) continue;
            // The selected row is read when its log quantity is first needed.
            bool have_y = false;
            double y = 0.0;
            const auto observed_y = [&]() {
                if (!have_y) {
                    bind::check_index(static_cast<uint64_t>(sel), n_feat);
                    y = in.log_quantities[static_cast<uint64_t>(sel)];
                    have_y = true;
                }
                return y;
            };
            double W = 0.0, Sdp = 0.0, Sdo = 0.0;
            if constexpr (WithGradient) sg.zero();
            for (uint64_t e = 0; e < n_e; ++e) {
                const uint64_t a = g_start + e;
                const uint64_t cur_pos = static_cast<uint64_t>(in.entry_current_starts.at(a)) + static_cast<uint64_t>(code);
                const int64_t cur_s = in.current_rows_by_run.at(cur_pos);
                if (cur_s < 0) continue;
                const uint64_t cur = static_cast<uint64_t>(cur_s);
                bind::check_index(cur, n_feat);
                const double var_cur = fm.variance[cur];
                const double base_var = bases.variance[e];
                if (1.0 / floored(var_cur, eps) + vfloor >= 1.0 / floored(base_var, eps)) continue;
                const double aec = in.average_e_c.at(cur);
                if (nc == 0) bind::index_out_of_range(nc - 1, nc);  // c_last does not exist
                const double c_last = in.coefficients[nc - 1];
                const double T = (aec * c_last) * c_last + (var_cur + base_var);
                if (eps >= T) continue;
                const double w = 1.0 / T;
                const double dp = fm.predicted[cur] - bases.predicted[e];
                const double dobs = observed_y() - bases.observed[e];
                W = W + w;
                Sdp = Sdp + w * dp;
                Sdo = Sdo + w * dobs;
                if constexpr (WithGradient) {
                    jac.load(in, fm, cur);
                    const double* jp = jac.d_predicted();
                    const double* jv = jac.d_variance();
                    const double* dbp = bases.d_predicted.data() + e * nc;
                    const double* dbo = bases.d_observed.data() + e * nc;
                    const double* dbv = bases.d_variance.data() + e * nc;
                    const double TT = T * T;
                    const double last_extra = (aec + aec) * c_last;
                    double* SW = sg.w.data();
                    double* SP = sg.p.data();
                    double* SO = sg.o.data();
                    for (uint64_t k = 0; k < nc; ++k) {
                        double dT = jv[k] + dbv[k];
                        if (k == nc - 1) dT = dT + last_extra;
                        const double dw = (-dT) / TT;
                        SW[k] = SW[k] + dw;
                        SP[k] = (dp * dw + (jp[k] - dbp[k]) * w) + SP[k];
                        SO[k] = (dw * dobs - dbo[k] * w) + SO[k];
                    }
                    jac.clear();
                }
            }
            if (p >= in.max_points || eps >= W) continue;
            const double o = observed_y();
            bind::check_index(p, pts.rows);
            pts.observed[p] = o;
            pts.predicted[p] = (Sdp / W - Sdo / W) + o;
            pts.variance[p] = 1.0 / W;
            if constexpr (WithGradient) {
                const double WW = W * W;
                double* dpp = pts.d_predicted.data() + p * nc;
                double* dpv = pts.d_variance.data() + p * nc;
                const double* SW = sg.w.data();
                const double* SP = sg.p.data();
                const double* SO = sg.o.data();
                for (uint64_t k = 0; k < nc; ++k) {
                    dpp[k] = (SP[k] * W - Sdp * SW[k]) / WW - (SO[k] * W - Sdo * SW[k]) / WW;
                    dpv[k] = (-SW[k]) / WW;
                }
            }
            group_sum = group_sum + o;
            ++p;
        }
        const uint64_t m = p - p0;
        if (m >= 2) {
            const double mean = group_sum / static_cast<double>(m);
            for (uint64_t i = p0; i < p; ++i) {
                pts.group_mean[i] = mean;
                pts.group_size[i] = static_cast<double>(m);
            }
        } else {
            p = p0;
        }
    }
    pts.n_points = p;
    return pts;
}

}  // namespace quantums
