// Submodule `fdr`: target-decoy q-values and the running minima behind them.
#include "fdr.hpp"

#include <cmath>
#include <limits>

#include "submodules.hpp"
#include "total_order.hpp"

namespace {

// Turns scores and decoy flags into q-values. The core sorts the samples once, walks the sorted
// records while counting decoys and targets into an FDR curve, takes that curve's running minimum
// from the back, and writes the values back in input order. Both running minima share one step
// function, so they treat NaN and signed zeros alike. The Python wrappers read their arrays, check
// lengths where two arrays must agree, and hand over the finished buffer; no state is kept between
// calls.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One step of the running minimum: NaN sticks, and on equality the element's
// own value is taken (visible only for -0.0 against +0.0).
inline double min_step(double m, double x) {
    // The NaN test has to come first: with m NaN the comparison below is false and would return x,
    // losing the NaN that later elements must still see.
    if (std::isnan(m) || std::isnan(x)) return kNaN;
    return m < x ? m : x;
}

void forward_min(std::span<const double> xs, double* out) {
    // Infinity loses to the first element, since inf < x is false and x is taken. [3, 1, 2] gives
    // [3, 1, 1].
    double m = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < xs.size(); ++i) out[i] = m = min_step(m, xs[i]);
}

void backward_min(std::span<const double> xs, double* out) {
    double m = std::numeric_limits<double>::infinity();
    // Element i is read before out[i] is written and is not read again, so out may be the input
    // itself. [0.5, 0.25, 0.4] gives [0.25, 0.25, 0.4].
    for (size_t i = xs.size(); i-- > 0;) out[i] = m = min_step(m, xs[i]);
}

}  // namespace

bind::Buffer<double> calculate_q_values_core(std::span<const double> scores, std::span<const bind::NpBool> decoys,
                                             double epsilon) {
    const size_t n = scores.size();
    bind::Buffer<double> result(n);
    if (n == 0) return result;
    // The decoy flag rides in the top bit of each record's position, so the
    // counting walk reads the sorted records alone.
    constexpr uint64_t kDecoy = uint64_t{1} << 63;
    // The payload of a decoy at position 5 is 2^63 + 5. decoys is indexed by positions of scores
    // with no length check here, so the caller must ensure equal lengths.
    const auto order = total_order::stable_order(
        n, [&](size_t i) { return total_order::ukey(scores[i]); },
        [&](size_t i) { return static_cast<uint64_t>(i) | (decoys[i] ? kDecoy : 0); });
    std::vector<double> fdr(n);
    int64_t n_decoys = 0, n_targets = 0;
    for (size_t k = 0; k < n; ++k) {
        const int64_t d = (order[k].index & kDecoy) ? 1 : 0;
        n_decoys += d;
        n_targets += 1 - d;
        // With epsilon 0 and sorted flags target, target, decoy, target the curve is 0, 0, 1/2,
        // 1/3, and the backward minimum makes it 0, 0, 1/3, 1/3. A leading decoy gives 1/0 = inf,
        // which a later finite value replaces.
        fdr[k] = static_cast<double>(n_decoys) / (static_cast<double>(n_targets) + epsilon);
    }
    // q in sorted order (in place over fdr), then scattered to input order.
    backward_min(fdr, fdr.data());
    // The mask strips the decoy bit; without it a decoy's index would lie far outside the result.
    for (size_t k = 0; k < n; ++k) result[order[k].index & ~kDecoy] = fdr[k];
    return result;
}

namespace {

PyObject* min_accumulate(bind::Args& a) {
    auto xs = a.read<double, 1>("xs").span();
    bind::Buffer<double> out(xs.size());
    forward_min(xs, out.data());
    return bind::to_array(std::move(out));
}
constexpr char kMinAccumulateDoc[] =
    "min_accumulate(xs)\n--\n\n"
    "Running prefix-minimum of an array.\n\n"
    "Element i of the result is the minimum of ``xs[0..=i]``. A NaN makes the\n"
    "running minimum NaN from its position on; on equality the later element's\n"
    "value is taken (so -0.0 and +0.0 follow the element).\n\n"
    "Parameters\n----------\n"
    "xs : numpy.ndarray\n    1-D float64 array.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    1-D float64 array of the running minima, the length of ``xs``.";

PyObject* fdr_to_q_values(bind::Args& a) {
    auto fdr = a.read<double, 1>("fdr_values").span();
    bind::Buffer<double> out(fdr.size());
    backward_min(fdr, out.data());
    return bind::to_array(std::move(out));
}
constexpr char kFdrToQValuesDoc[] =
    "fdr_to_q_values(fdr_values)\n--\n\n"
    "Convert ascending-sorted FDR values to q-values (reverse prefix-minimum).\n\n"
    "Element i of the result is the minimum of ``fdr_values[i..]``; every element\n"
    "at or before the last NaN is NaN.\n\n"
    "Parameters\n----------\n"
    "fdr_values : numpy.ndarray\n"
    "    1-D float64 FDR curve in ascending score order (not validated).\n\n"
    "Returns\n-------\nnumpy.ndarray\n    1-D float64 array of q-values, the length of ``fdr_values``.";

PyObject* calculate_q_values(bind::Args& a) {
    auto scores_v = a.read<double, 1>("scores");
    auto decoys_v = a.read<bind::NpBool, 1>("decoys");
    const double epsilon = a.f64("epsilon");
    auto scores = scores_v.span();
    auto decoys = decoys_v.span();
    // The core reads one decoy flag per score unchecked, so a mismatch has to stop here.
    if (scores.size() != decoys.size()) bind::value_error("scores and decoys must have the same length");
    return bind::to_array(calculate_q_values_core(scores, decoys, epsilon));
}
constexpr char kCalculateQValuesDoc[] =
    "calculate_q_values(scores, decoys, epsilon)\n--\n\n"
    "Compute q-values for scored target/decoy samples.\n\n"
    "Samples are ordered by ascending score (IEEE 754 total order, ties kept in\n"
    "input order); the FDR of each prefix is decoys / (targets + epsilon), tied\n"
    "scores not pooled, and a sample's q-value is the lowest FDR among the\n"
    "prefixes that contain it. Values are not clipped to 1.\n\n"
    "Parameters\n----------\n"
    "scores : numpy.ndarray\n    1-D float64 scores; lower scores are counted first.\n"
    "decoys : numpy.ndarray\n    1-D bool of the same length; True marks a decoy.\n"
    "epsilon : float\n    Stabiliser added to the target count.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    1-D float64 q-values in the input order of the samples.";

}  // namespace

void init_fdr_module(bind::Module& m) {
    m.def<min_accumulate>(kMinAccumulateDoc);
    m.def<fdr_to_q_values>(kFdrToQValuesDoc);
    m.def<calculate_q_values>(kCalculateQValuesDoc);
}
