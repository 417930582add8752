// Real 2-D FFTs over per-thread plan caches, and the FFT smoothing of dense
// 4-D XIC blocks used by candidate selection.
//
// Every thread keeps its own plans (REAL_FFT_HANDLERS, COMPLEX_FFT_HANDLERS),
// built on the thread's first transform of a length and kept until the thread
// ends, so the cores may run on any number of worker threads without a lock.
// A complex handler also holds a lane-batched SIMD plan of its length, which
// the smoothing cores run over many rows or columns at once.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include "binding.hpp"
#include "views.hpp"

using c64 = std::complex<float>;

namespace fft_detail {
struct KissPlan;  // one KissFFT configuration, freed with the handler
struct KissPlanDeleter {
    void operator()(KissPlan* p) const noexcept;
};
using PlanPtr = std::unique_ptr<KissPlan, KissPlanDeleter>;

// A lane-batched plan: the same transform of one length over many
// independent lanes at once, four lanes per SIMD vector.
struct LanePlan;
struct LanePlanDeleter {
    void operator()(LanePlan* p) const noexcept;
};
using LanePlanPtr = std::unique_ptr<LanePlan, LanePlanDeleter>;
}  // namespace fft_detail

// Forward and inverse complex transforms of one length n >= 1, unnormalised.
// `scale` is the inverse scaling 1/n, which the callers apply themselves.
// Lengths with a large prime factor run Bluestein's algorithm over library
// plans of a smooth length, instead of the library's O(n p) generic pass.
class ComplexFftHandler {
public:
    explicit ComplexFftHandler(uint64_t n);
    uint64_t len() const { return n_; }
    float scale() const { return scale_; }
    // out[k] = sum_t in[t * stride] e^(-/+ 2 pi i k t / n); out is contiguous and
    // must not alias the input.
    void forward(const c64* in, int64_t stride, c64* out) { run(in, stride, out, false); }
    void inverse(const c64* in, int64_t stride, c64* out) { run(in, stride, out, true); }
    // Transforms `count` columns of a row-major (n, ld) array in place,
    // multiplying each result by `factor` (the pass's own scratch lane).
    void columns(c64* a, int64_t ld, int64_t count, bool inverse, float factor);
    // The lane-batched plan of this length, built on the first call; null when
    // the length is too long or has a prime factor too large for it (those
    // lengths run the plans above).
    const fft_detail::LanePlan* lane_plan();

private:
    void run(const c64* in, int64_t stride, c64* out, bool inverse);
    void bluestein(const c64* in, int64_t stride, c64* out, bool inverse);

    uint64_t n_;
    float scale_;
    fft_detail::PlanPtr fwd_, inv_;  // length n, or the convolution length m
    fft_detail::LanePlanPtr lanes_;
    bool lanes_built_ = false;
    bind::Buffer<c64> lane_;
    // Bluestein: chirp e^(-i pi j^2 / n) (n), spectrum of the conjugate chirp
    // divided by m (m), and two work lanes (m).
    uint64_t conv_len_ = 0;
    bind::Buffer<c64> chirp_, chirp_spectrum_, work_a_, work_b_;
};

// Real-to-complex (bins 0 .. n/2) and complex-to-real transforms of one length
// n >= 1, unnormalised. Odd lengths, and even ones whose half has a large prime
// factor, run through complex plans of length n.
class RealFftHandler {
public:
    explicit RealFftHandler(uint64_t n);
    uint64_t len() const { return n_; }
    uint64_t bins() const { return m_; }
    float scale() const { return scale_; }
    // in: n contiguous reals; out: m = n/2 + 1 bins.
    void forward(const float* in, c64* out);
    // in: m bins (the imaginary parts of bin 0 and, for even n, bin n/2 are
    // ignored); out: n reals.
    void inverse(const c64* in, float* out);

private:
    uint64_t n_, m_;
    float scale_;
    bool even_;
    bool real_plans_ = false;
    fft_detail::PlanPtr fwd_, inv_;             // real plans (when real_plans_)
    std::unique_ptr<ComplexFftHandler> full_;  // the complex transform of length n otherwise
    bind::Buffer<c64> work_in_, work_out_;
};

// This thread's plan maps; entries are created on first use and never evicted.
extern thread_local std::unordered_map<uint64_t, RealFftHandler> REAL_FFT_HANDLERS;
extern thread_local std::unordered_map<uint64_t, ComplexFftHandler> COMPLEX_FFT_HANDLERS;

// The handler of length n (>= 1) from this thread's map, built on a miss.
// Lengths beyond the FFT library's int range, and lengths above 2^29 with a
// prime factor above 1024, raise ValueError.
RealFftHandler& real_fft_handler(uint64_t n);
ComplexFftHandler& complex_fft_handler(uint64_t n);

// A C-ordered 2-D result.
template <class T>
struct Array2 {
    bind::Buffer<T> data;
    int64_t rows = 0, cols = 0;
};

// A C-ordered 4-D result.
struct Dense4 {
    bind::Buffer<float> data;
    std::array<int64_t, 4> shape{};
};

using FftShape = std::optional<std::array<uint64_t, 2>>;

// Half spectrum (s0, s1/2 + 1) of x zero-padded or cropped to (s0, s1); `s`
// absent means x's own shape. Rows are transformed first, then columns.
// A zero size raises ValueError; an element count beyond the address space
// panics; an allocation failure raises MemoryError.
Array2<c64> rfft2_core(const bind::View<const float, 2>& x, const FftShape& s);

// Real (s0, s1) inverse of a half spectrum padded or cropped to (s0, s1/2 + 1),
// normalised by 1/s0 after the column pass and 1/s1 before the row pass; `s`
// absent means (x0, 2 (x1 - 1)). Sizes as for rfft2_core.
Array2<float> irfft2_core(const bind::View<const c64, 2>& x, const FftShape& s);

// Circular 2-D convolution of every dense[i, j] (n_scans, n_rts) slice with
// `kernel` (k0, k1), the RT axis resampled to target_rt_size through the
// spectrum, scaled by T / n_rts and rolled back by ceil(k/2) on each axis.
// Returns (d0, d1, n_scans, T); empty when d0 * d1, n_scans or T is 0;
// ValueError when n_rts is 0 and the output is not empty.
Dense4 smooth_and_resample_dense_4d_core(const bind::View<const float, 4>& dense, const bind::View<const float, 2>& kernel,
                                         uint64_t target_rt_size);

// The same with a 1-D kernel along RT only (rows are not shifted). The kernel
// is the same for every row, so the transform over axis 2 and its inverse
// cancel: each row is smoothed on its own. Throws
// bind::Error (ValueError) "kernel length {k} exceeds target_rt_size {T}"
// before any work when k > T.
Dense4 smooth_and_resample_dense_1d_4d_core(const bind::View<const float, 4>& dense,
                                            const bind::View<const float, 1>& kernel_1d, uint64_t target_rt_size);
