// Submodule `peakgroup`: separable 2-D Gaussian kernels over RT and mobility.
#include "peakgroup.hpp"

#include <cmath>
#include <vector>

#include "submodules.hpp"

// Evaluates a separable 2-D Gaussian over retention time and mobility, either at caller-given
// points or on a regular grid around a centre cell. Both entry points take the scale factor from
// gaussian_norm once per call and then multiply an RT factor, a mobility factor and that scale for
// each output value. The point version goes through gaussian_weight and returns float64, while the
// grid version writes the product inline and narrows it to float32. No state is kept between
// calls.
double gaussian_norm(double sigma_rt, double sigma_mobility) {
    return 0.3989422804014327 / std::sqrt(sigma_rt * sigma_mobility);
}

// The grid builder repeats this grouping, (rt * mobility) * norm, so a regrouping here alone could
// make the two kernels differ in the last bits.
double gaussian_weight(double a, double b, double sigma_rt, double sigma_mobility, double norm) {
    const double rt = std::exp((a * a * -0.5) / sigma_rt);
    const double mobility = std::exp((b * b * -0.5) / sigma_mobility);
    return (rt * mobility) * norm;
}

namespace {

PyObject* gaussian_kernel_2d(bind::Args& a) {
    auto x = a.read<double, 2>("x");
    const double sigma_rt = a.f64("sigma_rt");
    const double sigma_mobility = a.f64("sigma_mobility");
    // Must come before the loop, which reads columns 0 and 1 of each row. N may be zero, which
    // gives an empty result.
    if (x.shape[1] != 2) bind::value_error("x must have shape (N, 2)");
    const double norm = gaussian_norm(sigma_rt, sigma_mobility);
    std::vector<double> out(static_cast<size_t>(x.shape[0]));
    for (int64_t j = 0; j < x.shape[0]; ++j) out[j] = gaussian_weight(x(j, 0), x(j, 1), sigma_rt, sigma_mobility, norm);
    return bind::to_array(std::move(out));
}
constexpr char kGaussianKernel2dDoc[] =
    "gaussian_kernel_2d(x, sigma_rt, sigma_mobility)\n--\n\n"
    "Separable 2-D Gaussian kernel evaluated at each (rt, mobility) point.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n"
    "    float64 array of shape (N, 2): column 0 the RT offset, column 1 the mobility offset.\n"
    "sigma_rt : float\n    Standard deviation in the RT dimension.\n"
    "sigma_mobility : float\n    Standard deviation in the mobility dimension.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    float64 array of length N, the kernel weight at each point.";

PyObject* build_gaussian_kernel(bind::Args& a) {
    const int64_t height = a.i64("kernel_height");
    const int64_t width = a.i64("kernel_width");
    const double sigma_rt = a.f64("sigma_rt");
    const double sigma_mobility = a.f64("sigma_mobility");
    // Signs are tested before the casts to uint64_t below, where -1 would turn into 2^64 - 1.
    if (height < 0 || width < 0) bind::value_error("kernel_height and kernel_width must be non-negative");
    uint64_t cells;
    if (__builtin_mul_overflow(static_cast<uint64_t>(height), static_cast<uint64_t>(width), &cells))
        bind::value_error("kernel_height * kernel_width overflows the unsigned size type");
    bind::checked_bytes(cells, sizeof(float));
    std::vector<float> out(cells);
    // An empty grid (either side zero) has nothing to fill: return before the
    // row loop, which would otherwise walk every row of a huge height.
    if (cells == 0) return bind::to_array(std::move(out), {height, width});
    const double norm = gaussian_norm(sigma_rt, sigma_mobility);
    // Integer halves put the centre of an even side right of the middle: a width of 5 gives
    // offsets -2 to 2, a width of 4 gives -2 to 1.
    const int64_t ch = height / 2, cw = width / 2;
    // Offsets squared as 64-bit integers (wrapping), then widened.
    const auto square = [](int64_t d) {
        // Multiplying as unsigned keeps overflow defined; -3 becomes 2^64 - 3, whose square wraps
        // to 9.
        return static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(d) * static_cast<uint64_t>(d)));
    };
    size_t o = 0;
    for (int64_t i = 0; i < height; ++i) {
        const double b2 = square(i - ch);
        // Depends on the row alone, so it is computed once here and reused for every column.
        const double mobility = std::exp((b2 * -0.5) / sigma_mobility);
        for (int64_t k = 0; k < width; ++k) {
            const double rt = std::exp((square(k - cw) * -0.5) / sigma_rt);
            // o advances in row-major order, matching the {height, width} shape given to to_array.
            // Narrowing comes last, after the whole product is formed in double.
            out[o++] = static_cast<float>((rt * mobility) * norm);
        }
    }
    return bind::to_array(std::move(out), {height, width});
}
constexpr char kBuildGaussianKernelDoc[] =
    "build_gaussian_kernel(kernel_height, kernel_width, sigma_rt, sigma_mobility)\n--\n\n"
    "Gaussian weight grid centred at the midpoint, returned as float32.\n\n"
    "Rows are mobility offsets and columns RT offsets from the centre cell\n"
    "(kernel_height // 2, kernel_width // 2).\n\n"
    "Parameters\n----------\n"
    "kernel_height : int\n    Number of mobility rows.\n"
    "kernel_width : int\n    Number of RT columns.\n"
    "sigma_rt : float\n    Standard deviation in the RT dimension.\n"
    "sigma_mobility : float\n    Standard deviation in the mobility dimension.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    float32 array of shape (kernel_height, kernel_width).";

}  // namespace

void init_peakgroup_module(bind::Module& m) {
    m.def<gaussian_kernel_2d>(kGaussianKernel2dDoc);
    m.def<build_gaussian_kernel>(kBuildGaussianKernelDoc);
}
