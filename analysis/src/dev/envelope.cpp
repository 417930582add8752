// Submodule `dev.envelope`: interpolation, threshold crossings and partial
// trapezoid integrals over a sampled curve, read in place through strides.
#include "../submodules.hpp"

namespace {

using Curve = bind::View<const double, 1>;

// Linear interpolation on the segment bracketing u (clamped to the first and
// last segments, so values outside extrapolate them). Needs n >= 2.
double interp_at_core(const Curve& t, const Curve& y, double u) {
    const int64_t n = t.len();
    // `c` becomes the first sample later than `u`, so `c - 1` starts the bracketing segment. With
    // t = {0, 1, 2} and u = 1, c is 2 and d is 1, which gives y[1] exactly.
    int64_t c = 0;
    while (c < n && !(t[c] > u)) ++c;
    int64_t d = c - 1;
    if (d < 0) d = 0;
    // Keeps `d + 1` a valid index. With t = {0, 1, 2} and u = 5, d drops from 2 to 1 and the
    // fraction below becomes 4, extending the last segment.
    if (d > n - 2) d = n - 2;
    // Two equal times would divide by zero; a fraction of 0 returns the value at the segment's
    // left end instead.
    const double f = t[d] == t[d + 1] ? 0.0 : (u - t[d]) / (t[d + 1] - t[d]);
    return (y[d + 1] - y[d]) * f + y[d];
}

// Guards every core function here: they index both arrays with positions derived from the length
// of `t`, and interpolation needs a full segment.
void check_curve(const Curve& t, const Curve& y) {
    if (t.len() != y.len()) bind::value_error("t and y must have the same length");
    if (t.len() < 2) bind::value_error("t must have at least 2 points");
}

// Run before the crossing searches, which read `y[i_peak]` without a check of their own.
void check_peak(const Curve& t, int64_t i_peak) {
    if (i_peak < 0 || i_peak >= t.len()) throw bind::Error(bind::ErrorKind::Index, "i_peak out of bounds");
}

// Walks left from the peak while the curve is above T, then solves the line between the stopping
// sample and its right neighbour. For t = {0, 1, 2}, y = {0, 4, 10}, T = 6 and peak 2, it stops at
// 1 and returns 1 + (1 * 2) / 6, about 1.33.
double crossing_time_left_core(const Curve& t, const Curve& y, double T, int64_t i_peak) {
    int64_t i = i_peak;
    while (i > 0 && y[i] > T) --i;
    if (y[i] == T) return t[i];
    // Still above T means the walk ran out of samples at index 0, so the curve's start stands in
    // for a crossing.
    if (y[i] > T) return t[0];
    // The segment to the right of i; at the last point there is none (the fault).
    const double t1 = t.at(i + 1), y1 = y.at(i + 1);
    return ((t1 - t[i]) * (T - y[i])) / (y1 - y[i]) + t[i];
}

// Mirror of the left search, interpolating between the stopping sample and the one before it. For
// t = {0, 1, 2}, y = {10, 4, 0}, T = 6 and peak 0, it stops at 1 and returns (1 * -4) / -6, about
// 0.67.
double crossing_time_right_core(const Curve& t, const Curve& y, double T, int64_t i_peak) {
    const int64_t n = t.len();
    int64_t i = i_peak;
    while (i < n - 1 && y[i] > T) ++i;
    if (y[i] == T) return t[i];
    if (y[i] > T) return t[n - 1];
    const int64_t p = i == 0 ? n - 1 : i - 1;
    return ((t[i] - t[p]) * (T - y[p])) / (y[i] - y[p]) + t[p];
}

// Sums trapezoids from a to b through the samples in between. For t = {0, 1, 2}, z = {0, 2, 4}, a
// = 0.5 and b = 1.5, the pieces are 0.75 and 1.25, giving 2.0.
double subinterval_trapz_core(const Curve& t, const Curve& z, double a, double b) {
    if (a >= b) return 0.0;
    const int64_t n = t.len();
    // `c` stops at the first sample after a and `d` at the first one at or after b. A sample equal
    // to either end is thus left out of the loop and enters once, through the interpolated end
    // value.
    int64_t c = 0, d = 0;
    while (c < n && !(t[c] > a)) ++c;
    while (d < n && !(t[d] >= b)) ++d;
    double total = 0.0;
    double t0 = a, z0 = interp_at_core(t, z, a);
    // Adds the trapezoid from the previous point and then makes the new point the left end, so
    // calls must come in ascending time.
    auto step = [&](double t1, double z1) {
        total = total + ((z0 + z1) * (t1 - t0)) * 0.5;
        t0 = t1;
        z0 = z1;
    };
    if (c < d)
        for (int64_t i = c; i < d; ++i) step(t[i], z[i]);
    // Closes the interval. With no sample between a and b this is the only step, a single
    // trapezoid.
    step(b, interp_at_core(t, z, b));
    return total;
}

PyObject* interp_at(bind::Args& a) {
    auto t = a.read<double, 1>("t");
    auto y = a.read<double, 1>("y");
    const double u = a.f64("u");
    check_curve(t, y);
    return bind::to_py(interp_at_core(t, y, u));
}
constexpr char kInterpAtDoc[] =
    "interp_at(t, y, u)\n--\n\n"
    "Linear interpolate `y(t)` at scalar `u` (assumes `t` is strictly increasing).\n\n"
    "Outside ``[t[0], t[-1])`` the first or last segment is extended linearly.\n\n"
    "Parameters\n----------\n"
    "t : numpy.ndarray\n    1-D float64 sample times, at least 2.\n"
    "y : numpy.ndarray\n    1-D float64 values, same length as ``t``.\n"
    "u : float\n    Point of evaluation.\n\n"
    "Returns\n-------\nfloat\n    The interpolated value.";

PyObject* crossing_time_left(bind::Args& a) {
    auto t = a.read<double, 1>("t");
    auto y = a.read<double, 1>("y");
    const double T = a.f64("T");
    const int64_t i_peak = a.i64("i_peak");
    check_curve(t, y);
    // Comes after `check_curve`: the peak is compared with the length of `t` alone, and equal
    // lengths make it valid for `y` too.
    check_peak(t, i_peak);
    return bind::to_py(crossing_time_left_core(t, y, T, i_peak));
}
constexpr char kCrossingTimeLeftDoc[] =
    "crossing_time_left(t, y, T, i_peak)\n--\n\n"
    "Find `t <= t_peak` where `y` crosses down to `T` on the left (linear interpolation).\n\n"
    "Returns ``t[0]`` when the curve stays above ``T``.\n\n"
    "Parameters\n----------\n"
    "t : numpy.ndarray\n    1-D float64 sample times, at least 2.\n"
    "y : numpy.ndarray\n    1-D float64 values, same length as ``t``.\n"
    "T : float\n    The threshold.\n"
    "i_peak : int\n    Index of the peak.\n\n"
    "Returns\n-------\nfloat\n    The crossing time on the left.";

PyObject* crossing_time_right(bind::Args& a) {
    auto t = a.read<double, 1>("t");
    auto y = a.read<double, 1>("y");
    const double T = a.f64("T");
    const int64_t i_peak = a.i64("i_peak");
    check_curve(t, y);
    check_peak(t, i_peak);
    return bind::to_py(crossing_time_right_core(t, y, T, i_peak));
}
constexpr char kCrossingTimeRightDoc[] =
    "crossing_time_right(t, y, T, i_peak)\n--\n\n"
    "Find `t >= t_peak` where `y` crosses down to `T` on the right (linear interpolation).\n\n"
    "Returns ``t[-1]`` when the curve stays above ``T``.\n\n"
    "Parameters\n----------\n"
    "t : numpy.ndarray\n    1-D float64 sample times, at least 2.\n"
    "y : numpy.ndarray\n    1-D float64 values, same length as ``t``.\n"
    "T : float\n    The threshold.\n"
    "i_peak : int\n    Index of the peak.\n\n"
    "Returns\n-------\nfloat\n    The crossing time on the right.";

PyObject* subinterval_trapz(bind::Args& a) {
    auto t = a.read<double, 1>("t");
    auto z = a.read<double, 1>("z");
    // The Python arguments `a` and `b` get other names here because `a` is already the argument
    // reader.
    const double lo = a.f64("a");
    const double hi = a.f64("b");
    check_curve(t, z);
    return bind::to_py(subinterval_trapz_core(t, z, lo, hi));
}
constexpr char kSubintervalTrapzDoc[] =
    "subinterval_trapz(t, z, a, b)\n--\n\n"
    "Integrate `z(t)` over `[a, b]` with `a, b` inside `[t[0], t[-1]]` (`t` strictly increasing).\n\n"
    "The trapezoid rule over the samples strictly inside the interval and the\n"
    "interpolated values at both ends; 0.0 when ``a >= b``.\n\n"
    "Parameters\n----------\n"
    "t : numpy.ndarray\n    1-D float64 sample times, at least 2.\n"
    "z : numpy.ndarray\n    1-D float64 values, same length as ``t``.\n"
    "a : float\n    Start of the interval.\n"
    "b : float\n    End of the interval.\n\n"
    "Returns\n-------\nfloat\n    The integral.";

}  // namespace

void init_dev_envelope_module(bind::Module& m) {
    m.def<interp_at>(kInterpAtDoc);
    m.def<crossing_time_left>(kCrossingTimeLeftDoc);
    m.def<crossing_time_right>(kCrossingTimeRightDoc);
    m.def<subinterval_trapz>(kSubintervalTrapzDoc);
}
