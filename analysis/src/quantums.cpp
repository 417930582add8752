// Submodule `quantums`: the selected-fragment-ratio loss of the cross-run
// quantification model, with and without its coefficient gradient.
//
// One implementation of the stages (quantums/forward.hpp, quantums/rank.hpp)
// serves both functions, instantiated with and without gradients.
#include <cstdint>

#include "quantums/forward.hpp"
#include "quantums/rank.hpp"
#include "quantums/utils.hpp"
#include "submodules.hpp"

namespace quantums {
namespace {

using V1 = bind::View<const double, 1>;
using I1 = bind::View<const int64_t, 1>;

// The 20 borrowed arrays and 9 scalars of a call, in argument order.
struct QuantumsArgs {
    // The last entry of coefficients plays an extra part: collect_points squares it, multiplies by
    // average_e_c and adds the product to the variance of each entry it weighs, whatever
    // coefficient_indices says.
    V1 coefficients, log_quantities, e_c, e_s, average_e_c;
    bind::View<const int64_t, 2> coefficient_indices;
    // Slot i belongs to kIndexArrayNames[i] and to fields[i] in validate_quantums_inputs. All
    // three lists must keep one order; the elements share a type, so the compiler accepts a swap.
    I1 index_arrays[14];
    // variance_floor is used twice: it is added to every row variance, and it is the margin by
    // which an entry's base precision must beat the current row's. With a floor of 0.1 and a
    // current variance of 0.5, a base variance of 0.25 is kept (2.1 < 4), while 0.5 is skipped
    // (2.1 >= 2).
    double min_corr_variance, variance_floor, accuracy_proportion, variance_loss_weight;
    // The cap can cost a whole group. With max_points 3 and two groups of two points, the second
    // stores one point, falls below two and is dropped, leaving n_points at 2.
    uint64_t max_points;
    double epsilon;
    uint64_t rank_count;
    double fail_loss, var_overfit_ratio;
};

constexpr const char* kIndexArrayNames[14] = {
    "group_entry_starts", "group_entry_ends",     "group_high_quality_starts", "group_high_quality_ends",
    "group_selected_starts", "group_run_counts", "entry_base_starts",         "entry_base_ends",
    "entry_current_starts", "base_indices",      "base_reference_indices",    "current_rows_by_run",
    "high_quality_run_codes", "selected_rows_by_run"};

// An empty array views as empty whatever its strides; any other must be
// aligned and contiguous in C or F order.
template <class T>
Slice<T> slice_of(const bind::View<const T, 1>& v) {
    const auto s = v.span();
    return Slice<T>{s.data(), s.size()};
}

// The returned slices point into the caller's arrays, so those must outlive the result. The order
// of the checks decides which error is raised when several inputs are bad.
QuantumsInputs validate_quantums_inputs(const QuantumsArgs& a) {
    QuantumsInputs in;
    in.coefficients = slice_of(a.coefficients);
    in.log_quantities = slice_of(a.log_quantities);
    if (a.rank_count == 0) bind::value_error("rank_count must be positive");
    const auto& ci = a.coefficient_indices;
    // Six columns are the minimum because forward_error_model reads slots 0 to 5 of every row;
    // wider matrices pass. For 10 features, 10 x 8 is accepted and 10 x 5 is not.
    if (static_cast<uint64_t>(ci.shape[0]) != in.n_features() || ci.shape[1] < 6)
        bind::value_error("coefficient_indices must have shape (n_features, >=6)");
    // Lengths are not compared here: the later stages read these three through at(), row by row.
    in.e_c = slice_of(a.e_c);
    in.e_s = slice_of(a.e_s);
    in.average_e_c = slice_of(a.average_e_c);
    // IndexMatrix carries a pointer, two extents and an order flag but no strides, so a matrix
    // with gaps could not be described. After this check, not being C contiguous means Fortran
    // order.
    if (!ci.is_contiguous()) bind::type_error(bind::kNotContiguous);
    in.coefficient_indices = IndexMatrix{ci.data, static_cast<uint64_t>(ci.shape[0]), static_cast<uint64_t>(ci.shape[1]),
                                         !ci.c_contiguous};
    in.width = static_cast<uint64_t>(ci.shape[1]);
    Slice<int64_t>* fields[14] = {&in.group_entry_starts,    &in.group_entry_ends,       &in.group_high_quality_starts,
                                  &in.group_high_quality_ends, &in.group_selected_starts, &in.group_run_counts,
                                  &in.entry_base_starts,     &in.entry_base_ends,        &in.entry_current_starts,
                                  &in.base_indices,          &in.base_reference_indices, &in.current_rows_by_run,
                                  &in.high_quality_run_codes, &in.selected_rows_by_run};
    for (int i = 0; i < 14; ++i) *fields[i] = slice_of(a.index_arrays[i]);
    in.min_corr_variance = a.min_corr_variance;
    in.variance_floor = a.variance_floor;
    in.accuracy_proportion = a.accuracy_proportion;
    in.variance_loss_weight = a.variance_loss_weight;
    in.max_points = a.max_points;
    in.epsilon = a.epsilon;
    in.rank_count = a.rank_count;
    in.fail_loss = a.fail_loss;
    in.var_overfit_ratio = a.var_overfit_ratio;
    return in;
}

template <bool WithGradient>
LossResult loss_core(const QuantumsArgs& args) {
    const QuantumsInputs in = validate_quantums_inputs(args);
    LossResult res;
    // Allocated before the early return below, so a failed fit still yields a zero gradient of
    // full length.
    if constexpr (WithGradient) res.gradient = Buffer<double>(in.n_coefficients());
    PointTable pts;
    {
        // The inner scope frees the forward model before the rank stage; the point table owns its
        // buffers and keeps no pointer into it.
        const ForwardModel fm = forward_error_model<WithGradient>(in);
        pts = collect_points<WithGradient>(in, fm);
    }
    res.n_points = pts.n_points;
    // collect_points drops groups with fewer than two points, so the count here is either 0 or at
    // least 2. Two groups of one point each give 0, and both loss and slope_term become fail_loss.
    if (pts.n_points < 2) {
        res.loss = res.slope_term = in.fail_loss;
        return res;
    }
    // Pass n_points, not rows: the table may be longer, and a dropped group can leave stale values
    // past the count.
    const Buffer<double> thresholds =
        rank_quantiles(pts.group_mean.data(), pts.group_size.data(), pts.n_points, in.rank_count);
    const ThresholdStats st = rank_statistics<WithGradient>(pts, thresholds, in.n_coefficients(), in.epsilon);
    assemble_loss<WithGradient>(st, in, res);
    return res;
}

LossResult loss_and_gradient_core(const QuantumsArgs& args) { return loss_core<true>(args); }
LossResult loss_only_core(const QuantumsArgs& args) { return loss_core<false>(args); }

// Converts the 29 arguments in signature order.
QuantumsArgs convert_args(bind::Args& a) {
    // A new argument has to be added to QuantumsArgs, this function, validate_quantums_inputs and
    // the signature text together.
    QuantumsArgs q;
    q.coefficients = a.read<double, 1>("coefficients");
    q.log_quantities = a.read<double, 1>("log_quantities");
    q.e_c = a.read<double, 1>("e_c");
    q.e_s = a.read<double, 1>("e_s");
    q.average_e_c = a.read<double, 1>("average_e_c");
    q.coefficient_indices = a.read<int64_t, 2>("coefficient_indices");
    for (int i = 0; i < 14; ++i) q.index_arrays[i] = a.read<int64_t, 1>(kIndexArrayNames[i]);
    q.min_corr_variance = a.f64("min_corr_variance");
    q.variance_floor = a.f64("variance_floor");
    q.accuracy_proportion = a.f64("accuracy_proportion");
    q.variance_loss_weight = a.f64("variance_loss_weight");
    q.max_points = a.u64("max_points");
    q.epsilon = a.f64("epsilon");
    q.rank_count = a.u64("rank_count");
    q.fail_loss = a.f64("fail_loss");
    q.var_overfit_ratio = a.f64("var_overfit_ratio");
    return q;
}

// CPython takes the text up to the "--" line as the signature, provided the function name comes
// directly before the parenthesis; hence each doc string puts its name in front of the macro.
#define QUANTUMS_SIGNATURE                                                                                        \
    "(coefficients, log_quantities, e_c, e_s, average_e_c, coefficient_indices, group_entry_starts, "           \
    "group_entry_ends, group_high_quality_starts, group_high_quality_ends, group_selected_starts, "               \
    "group_run_counts, entry_base_starts, entry_base_ends, entry_current_starts, base_indices, "                 \
    "base_reference_indices, current_rows_by_run, high_quality_run_codes, selected_rows_by_run, "                \
    "min_corr_variance, variance_floor, accuracy_proportion, variance_loss_weight, max_points, epsilon, "        \
    "rank_count, fail_loss, var_overfit_ratio)\n--\n\n"

PyObject* loss_and_gradient(bind::Args& a) {
    LossResult r = loss_and_gradient_core(convert_args(a));
    // Only the gradient is moved out, so the scalars of r can still be read below; r is non-const
    // for this reason.
    PyObject* gradient = bind::to_array(std::move(r.gradient));
    return bind::tuple({bind::to_py(r.loss), gradient, bind::to_py(r.slope_term), bind::to_py(r.gap_term),
                        bind::to_py(r.variance_term), bind::to_py(r.n_points)});
}
constexpr char kLossAndGradientDoc[] =
    "loss_and_gradient" QUANTUMS_SIGNATURE "Compute the selected-fragment-ratio loss and its coefficient gradient.";

PyObject* loss_only(bind::Args& a) {
    const LossResult r = loss_only_core(convert_args(a));
    // Without the gradient, everything after the loss sits one place earlier than in
    // loss_and_gradient: slope_term is item 1 here and item 2 there.
    return bind::tuple({bind::to_py(r.loss), bind::to_py(r.slope_term), bind::to_py(r.gap_term),
                        bind::to_py(r.variance_term), bind::to_py(r.n_points)});
}
constexpr char kLossOnlyDoc[] =
    "loss_only" QUANTUMS_SIGNATURE "Compute the selected-fragment-ratio loss without allocating gradients.";

}  // namespace
}  // namespace quantums

void init_quantums_module(bind::Module& m) {
    m.def<quantums::loss_and_gradient>(quantums::kLossAndGradientDoc);
    m.def<quantums::loss_only>(quantums::kLossOnlyDoc);
}
