// Submodule `fft`: real 2-D FFTs over per-thread KissFFT plans and the FFT
// smoothing and resampling of dense 4-D XIC blocks.
#include "fft.hpp"

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "binding.hpp"
#include "submodules.hpp"

namespace fft_detail {
void KissPlanDeleter::operator()(KissPlan* p) const noexcept { kiss_fft_free(p); }
}  // namespace fft_detail

thread_local std::unordered_map<uint64_t, RealFftHandler> REAL_FFT_HANDLERS;
thread_local std::unordered_map<uint64_t, ComplexFftHandler> COMPLEX_FFT_HANDLERS;

namespace {

using fft_detail::KissPlan;
using fft_detail::PlanPtr;

static_assert(sizeof(c64) == sizeof(kiss_fft_cpx) && alignof(c64) == alignof(kiss_fft_cpx),
              "complex64 and the library's complex type share one layout");

// KissFFT takes its lengths and strides as int.
constexpr uint64_t kMaxFftLen = INT_MAX;

uint64_t largest_prime_factor(uint64_t n) {
    uint64_t p = 1;
    for (uint64_t f = 2; f * f <= n; ++f)
        while (n % f == 0) {
            p = f;
            n /= f;
        }
    return n > 1 ? n : p;
}

// The library's generic butterfly costs O(n p) per transform for a prime
// factor p (and allocates per call); from this p on, Bluestein's two
// smooth-length transforms are faster (measured: equal near 29, 1.2x at 31,
// 4x at 127, 34x at 1009).
constexpr uint64_t kBluesteinMinPrime = 31;

// Bluestein's convolution length (at most 2^30 from here) must fit the
// library's int lengths. Longer lengths run the library's own plans, which
// would take days for a large prime factor: those lengths are refused.
constexpr uint64_t kMaxBluesteinLen = uint64_t{1} << 29;
constexpr uint64_t kMaxGenericPrime = 1024;

// The library's real transform of an even n runs a complex transform of n/2
// inside; from this prime factor of n/2 on, the full complex transform of n
// (by Bluestein) is faster (measured: equal near 53, 1.2x at 59, 1.8x at 97).
constexpr uint64_t kRealBluesteinMinPrime = 59;

// Lengths with a plan: 1 .. kMaxFftLen, and above kMaxBluesteinLen only those
// without a prime factor beyond kMaxGenericPrime.
void check_fft_len(uint64_t n) {
    if (n == 0) bind::panic("zero-length FFT plan requested");
    if (n > kMaxFftLen) bind::value_error("FFT length {} exceeds the largest supported length {}", n, kMaxFftLen);
    if (n > kMaxBluesteinLen && largest_prime_factor(n) > kMaxGenericPrime)
        bind::value_error("FFT length {} exceeds {} and has a prime factor above {}, which is not supported", n,
                          kMaxBluesteinLen, kMaxGenericPrime);
}

[[noreturn]] void invalid_points(int64_t n) { bind::value_error("Invalid number of FFT data points ({}) specified.", n); }

PlanPtr complex_plan(uint64_t n, bool inverse) {
    void* cfg = kiss_fft_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, nullptr);
    if (cfg == nullptr) throw std::bad_alloc();
    return PlanPtr(static_cast<KissPlan*>(cfg));
}
PlanPtr real_plan(uint64_t n, bool inverse) {
    void* cfg = kiss_fftr_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, nullptr);
    if (cfg == nullptr) throw std::bad_alloc();
    return PlanPtr(static_cast<KissPlan*>(cfg));
}
kiss_fft_cfg as_complex(const PlanPtr& p) { return reinterpret_cast<kiss_fft_cfg>(p.get()); }
kiss_fftr_cfg as_real(const PlanPtr& p) { return reinterpret_cast<kiss_fftr_cfg>(p.get()); }
const kiss_fft_cpx* kin(const c64* p) { return reinterpret_cast<const kiss_fft_cpx*>(p); }
kiss_fft_cpx* kout(c64* p) { return reinterpret_cast<kiss_fft_cpx*>(p); }

inline c64 scaled(c64 v, float f) { return c64(v.real() * f, v.imag() * f); }

// (a + bi)(c + di) = (ac - bd) + (ad + bc)i in f32, without the library's
// NaN recovery.
inline c64 cmul(c64 x, c64 y) {
    const float a = x.real(), b = x.imag(), c = y.real(), d = y.imag();
    return c64(a * c - b * d, a * d + b * c);
}

// Element loads that stay defined on misaligned arrays.
template <class T>
inline T load(const T* p, bool aligned) {
    if (aligned) return *p;
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Element count of a buffer: a product that must fit the address space.
uint64_t buffer_count(uint64_t a, uint64_t b, size_t item) {
    uint64_t n = bind::checked_mul(a, b);
    bind::checked_bytes(n, item);
    return n;
}

// Ceil(k/2), used only when it is shorter than the axis.
uint64_t kernel_shift(uint64_t k, uint64_t len) {
    uint64_t c = k / 2 + k % 2;
    return c < len ? c : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handlers

ComplexFftHandler::ComplexFftHandler(uint64_t n) : n_(n), scale_(1.0f / static_cast<float>(n)) {
    check_fft_len(n);
    if (n <= 2) return;
    const bool bluestein = n <= kMaxBluesteinLen && largest_prime_factor(n) >= kBluesteinMinPrime;
    lane_ = bind::Buffer<c64>(n);
    if (!bluestein) {
        fwd_ = complex_plan(n, false);
        inv_ = complex_plan(n, true);
        return;
    }
    const uint64_t m = static_cast<uint64_t>(kiss_fft_next_fast_size(static_cast<int>(2 * n - 1)));
    // Bluestein: X[k] = c[k] sum_t (x[t] c[t]) conj(c[k - t]), c[j] = e^(-i pi j^2 / n),
    // the sum being a circular convolution of length m >= 2n - 1.
    conv_len_ = m;
    fwd_ = complex_plan(m, false);
    inv_ = complex_plan(m, true);
    chirp_ = bind::Buffer<c64>(n);
    const double pi = 3.14159265358979323846;
    for (uint64_t j = 0; j < n; ++j) {
        const uint64_t q = (j * j) % (2 * n);  // j^2 mod 2n keeps the angle exact
        const double angle = -pi * static_cast<double>(q) / static_cast<double>(n);
        chirp_[j] = c64(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
    }
    work_a_ = bind::Buffer<c64>(m);
    work_b_ = bind::Buffer<c64>(m);
    for (uint64_t j = 0; j < n; ++j) {
        work_a_[j] = std::conj(chirp_[j]);
        if (j > 0) work_a_[m - j] = std::conj(chirp_[j]);
    }
    chirp_spectrum_ = bind::Buffer<c64>(m);
    kiss_fft(as_complex(fwd_), kin(work_a_.data()), kout(chirp_spectrum_.data()));
    const float inv_m = 1.0f / static_cast<float>(m);
    for (c64& v : chirp_spectrum_) v = scaled(v, inv_m);
}

void ComplexFftHandler::bluestein(const c64* in, int64_t stride, c64* out, bool inverse) {
    // The inverse transform is conj(forward(conj(x))).
    const uint64_t n = n_, m = conv_len_;
    c64* a = work_a_.data();
    c64* b = work_b_.data();
    const c64* c = chirp_.data();
    for (uint64_t t = 0; t < n; ++t) {
        c64 v = in[static_cast<int64_t>(t) * stride];
        if (inverse) v = std::conj(v);
        a[t] = cmul(v, c[t]);
    }
    std::fill(a + n, a + m, c64{});
    kiss_fft(as_complex(fwd_), kin(a), kout(b));
    const c64* s = chirp_spectrum_.data();
    for (uint64_t k = 0; k < m; ++k) b[k] = cmul(b[k], s[k]);
    kiss_fft(as_complex(inv_), kin(b), kout(a));
    for (uint64_t k = 0; k < n; ++k) {
        const c64 r = cmul(a[k], c[k]);
        out[k] = inverse ? std::conj(r) : r;
    }
}

void ComplexFftHandler::run(const c64* in, int64_t stride, c64* out, bool inverse) {
    if (n_ == 1) {
        out[0] = in[0];
        return;
    }
    if (n_ == 2) {  // its own inverse (unnormalised)
        const c64 a = in[0], b = in[stride];
        out[0] = a + b;
        out[1] = a - b;
        return;
    }
    if (stride < 1 || static_cast<uint64_t>(stride) > kMaxFftLen) bind::panic("FFT lane stride {} out of range", stride);
    if (conv_len_ != 0) {
        bluestein(in, stride, out, inverse);
        return;
    }
    kiss_fft_stride(as_complex(inverse ? inv_ : fwd_), kin(in), kout(out), static_cast<int>(stride));
}

void ComplexFftHandler::columns(c64* a, int64_t ld, int64_t count, bool inverse, float factor) {
    const int64_t n = static_cast<int64_t>(n_);
    if (n == 1) {
        if (factor != 1.0f)
            for (int64_t q = 0; q < count; ++q) a[q] = scaled(a[q], factor);
        return;
    }
    if (n == 2) {
        c64* r0 = a;
        c64* r1 = a + ld;
        for (int64_t q = 0; q < count; ++q) {
            const c64 x = r0[q], y = r1[q];
            r0[q] = scaled(x + y, factor);
            r1[q] = scaled(x - y, factor);
        }
        return;
    }
    c64* lane = lane_.data();
    for (int64_t q = 0; q < count; ++q) {
        c64* col = a + q;
        if (inverse) this->inverse(col, ld, lane);
        else forward(col, ld, lane);
        if (factor == 1.0f) {
            for (int64_t r = 0; r < n; ++r) col[r * ld] = lane[r];
        } else {
            for (int64_t r = 0; r < n; ++r) col[r * ld] = scaled(lane[r], factor);
        }
    }
}

RealFftHandler::RealFftHandler(uint64_t n)
    : n_(n), m_(n / 2 + 1), scale_(1.0f / static_cast<float>(n)), even_(n % 2 == 0) {
    check_fft_len(n);
    if (n <= 2) return;
    // The library's real transform needs an even length, and is slow when
    // n/2 has a large prime factor: those lengths and the odd ones run the
    // full complex transform instead.
    real_plans_ = even_ && (n > kMaxBluesteinLen || largest_prime_factor(n / 2) < kRealBluesteinMinPrime);
    if (real_plans_) {
        fwd_ = real_plan(n, false);
        inv_ = real_plan(n, true);
    } else {
        full_ = std::make_unique<ComplexFftHandler>(n);
        work_in_ = bind::Buffer<c64>(n);
        work_out_ = bind::Buffer<c64>(n);
    }
}

void RealFftHandler::forward(const float* in, c64* out) {
    if (n_ == 1) {
        out[0] = c64(in[0], 0.0f);
    } else if (n_ == 2) {
        out[0] = c64(in[0] + in[1], 0.0f);
        out[1] = c64(in[0] - in[1], 0.0f);
    } else if (real_plans_) {
        kiss_fftr(as_real(fwd_), in, kout(out));
    } else {
        c64* w = work_in_.data();
        for (uint64_t t = 0; t < n_; ++t) w[t] = c64(in[t], 0.0f);
        full_->forward(w, 1, work_out_.data());
        std::copy(work_out_.begin(), work_out_.begin() + m_, out);
    }
}

void RealFftHandler::inverse(const c64* in, float* out) {
    if (n_ == 1) {
        out[0] = in[0].real();
    } else if (n_ == 2) {
        out[0] = in[0].real() + in[1].real();
        out[1] = in[0].real() - in[1].real();
    } else if (real_plans_) {
        kiss_fftri(as_real(inv_), kin(in), out);
    } else {
        // Rebuild the Hermitian spectrum: X[n - k] = conj(X[k]); bin 0 and,
        // for even n, bin n/2 are real.
        c64* w = work_in_.data();
        w[0] = c64(in[0].real(), 0.0f);
        for (uint64_t k = 1; k < n_ - k; ++k) {
            w[k] = in[k];
            w[n_ - k] = std::conj(in[k]);
        }
        if (even_) w[n_ / 2] = c64(in[n_ / 2].real(), 0.0f);
        full_->inverse(w, 1, work_out_.data());
        for (uint64_t t = 0; t < n_; ++t) out[t] = work_out_[t].real();
    }
}

RealFftHandler& real_fft_handler(uint64_t n) {
    auto it = REAL_FFT_HANDLERS.find(n);
    if (it != REAL_FFT_HANDLERS.end()) return it->second;
    return REAL_FFT_HANDLERS.try_emplace(n, n).first->second;
}

ComplexFftHandler& complex_fft_handler(uint64_t n) {
    auto it = COMPLEX_FFT_HANDLERS.find(n);
    if (it != COMPLEX_FFT_HANDLERS.end()) return it->second;
    return COMPLEX_FFT_HANDLERS.try_emplace(n, n).first->second;
}

// ---------------------------------------------------------------------------
// 2-D passes on caller-sized buffers (no allocation per lane or slice)

namespace {

// out (s0, s1/2 + 1) = 2-D real FFT of x padded or cropped to (s0, s1).
// Only the first `used_cols` columns get the axis-0 pass (the rest keep their
// row transform); row_buf holds s1 floats.
void forward_2d(const bind::View<const float, 2>& x, uint64_t s0, uint64_t s1, c64* out, uint64_t used_cols,
                const bind::Buffer<float>& row_buf) {
    const uint64_t m = s1 / 2 + 1;
    const uint64_t rows = std::min<uint64_t>(static_cast<uint64_t>(x.shape[0]), s0);
    const uint64_t cols = std::min<uint64_t>(static_cast<uint64_t>(x.shape[1]), s1);
    const bool direct = cols == s1 && x.strides[1] == 1 && x.aligned;
    RealFftHandler& rh = real_fft_handler(s1);
    if (!direct) std::fill(row_buf.begin() + cols, row_buf.begin() + s1, 0.0f);
    for (uint64_t r = 0; r < s0; ++r) {
        c64* o = out + r * m;
        if (r >= rows || cols == 0) {
            std::fill(o, o + m, c64{});  // the transform of a zero row
            continue;
        }
        const float* src = x.data + static_cast<int64_t>(r) * x.strides[0];
        if (direct) {
            rh.forward(src, o);
            continue;
        }
        for (uint64_t c = 0; c < cols; ++c) row_buf[c] = load(src + static_cast<int64_t>(c) * x.strides[1], x.aligned);
        rh.forward(row_buf.data(), o);
    }
    complex_fft_handler(s0).columns(out, static_cast<int64_t>(m), static_cast<int64_t>(used_cols), false, 1.0f);
}

// Inverse of a (s0, s1/2 + 1) half spectrum held in b (overwritten by the
// axis-0 pass). Columns from used_cols on must be zero. Real output row r is
// written to target(r) (s1 floats), then handed to done(r, row). row_c holds
// m complex.
template <class Target, class Done>
void inverse_2d(c64* b, uint64_t s0, uint64_t s1, uint64_t used_cols, const bind::Buffer<c64>& row_c, Target&& target,
                Done&& done) {
    const uint64_t m = s1 / 2 + 1;
    const bool even = s1 % 2 == 0;
    const float f0 = 1.0f / static_cast<float>(s0);
    complex_fft_handler(s0).columns(b, static_cast<int64_t>(m), static_cast<int64_t>(used_cols), true, f0);
    for (uint64_t r = 0; r < s0; ++r) {
        c64* row = b + r * m;
        row[0].imag(0.0f);
        if (even) row[m - 1].imag(0.0f);
    }
    RealFftHandler& rh = real_fft_handler(s1);
    const float f1 = 1.0f / static_cast<float>(s1);
    c64* rc = row_c.data();
    for (uint64_t r = 0; r < s0; ++r) {
        const c64* row = b + r * m;
        for (uint64_t q = 0; q < m; ++q) rc[q] = scaled(row[q], f1);
        rc[0].imag(0.0f);
        if (even) rc[m - 1].imag(0.0f);
        float* y = target(r);
        rh.inverse(rc, y);
        done(r, y);
    }
}

// The 2-D slice dense[i, j].
bind::View<const float, 2> slice_of(const bind::View<const float, 4>& d, int64_t i, int64_t j) {
    bind::View<const float, 2> v;
    v.data = d.data + i * d.strides[0] + j * d.strides[1];
    v.shape = {d.shape[2], d.shape[3]};
    v.strides = {d.strides[2], d.strides[3]};
    v.aligned = d.aligned;
    v.c_contiguous = d.shape[3] <= 1 || d.strides[3] == 1;
    v.f_contiguous = false;
    return v;
}

// Copies one smoothed row into the output, rolled back by c along RT and
// multiplied by g.
inline void store_rolled(float* dst, const float* y, uint64_t len, uint64_t c, float g) {
    const uint64_t head = len - c;
    for (uint64_t t = 0; t < head; ++t) dst[t] = y[t + c] * g;
    for (uint64_t t = head; t < len; ++t) dst[t] = y[t - head] * g;
}

}  // namespace

// ---------------------------------------------------------------------------
// Cores

Array2<c64> rfft2_core(const bind::View<const float, 2>& x, const FftShape& s) {
    const uint64_t s0 = s ? (*s)[0] : static_cast<uint64_t>(x.shape[0]);
    const uint64_t s1 = s ? (*s)[1] : static_cast<uint64_t>(x.shape[1]);
    if (s0 == 0 || s1 == 0) invalid_points(0);
    const uint64_t m = s1 / 2 + 1;
    const uint64_t total = buffer_count(s0, m, sizeof(c64));
    buffer_count(s1, 1, sizeof(float));
    check_fft_len(s0);
    check_fft_len(s1);
    Array2<c64> out;
    out.data = bind::Buffer<c64>(total);
    out.rows = static_cast<int64_t>(s0);
    out.cols = static_cast<int64_t>(m);
    bind::Buffer<float> row_buf(s1);
    forward_2d(x, s0, s1, out.data.data(), m, row_buf);
    return out;
}

Array2<float> irfft2_core(const bind::View<const c64, 2>& x, const FftShape& s) {
    uint64_t s0, s1;
    if (s) {
        s0 = (*s)[0];
        s1 = (*s)[1];
    } else {
        if (x.shape[1] <= 1) invalid_points(2 * (x.shape[1] - 1));
        s0 = static_cast<uint64_t>(x.shape[0]);
        s1 = 2 * static_cast<uint64_t>(x.shape[1] - 1);
    }
    if (s0 == 0 || s1 == 0) invalid_points(0);
    const uint64_t m = s1 / 2 + 1;
    const uint64_t n_spec = buffer_count(s0, m, sizeof(c64));
    const uint64_t total = buffer_count(s0, s1, sizeof(float));
    check_fft_len(s0);
    check_fft_len(s1);
    bind::Buffer<c64> b(n_spec);
    const uint64_t rows = std::min<uint64_t>(static_cast<uint64_t>(x.shape[0]), s0);
    const uint64_t cols = std::min<uint64_t>(static_cast<uint64_t>(x.shape[1]), m);
    for (uint64_t r = 0; r < rows; ++r) {
        const c64* src = x.data + static_cast<int64_t>(r) * x.strides[0];
        c64* dst = b.data() + r * m;
        for (uint64_t q = 0; q < cols; ++q) dst[q] = load(src + static_cast<int64_t>(q) * x.strides[1], x.aligned);
    }
    Array2<float> out;
    out.data = bind::Buffer<float>(total);
    out.rows = static_cast<int64_t>(s0);
    out.cols = static_cast<int64_t>(s1);
    bind::Buffer<c64> row_c(m);
    float* o = out.data.data();
    inverse_2d(
        b.data(), s0, s1, m, row_c, [&](uint64_t r) { return o + r * s1; }, [](uint64_t, const float*) {});
    return out;
}

namespace {

// Sizes, output and scratch of one smoothing call: dense (d0, d1, rows, nr)
// to (d0, d1, rows, T).
struct Smoothing {
    uint64_t d0 = 0, d1 = 0, rows = 0, nr = 0, T = 0;
    uint64_t mz = 0, mx = 0;  // bins of the output and of the input spectrum rows
    uint64_t n_copy = 0;
    float g = 0.0f;
    Dense4 out;
    bind::Buffer<c64> x, z, row_c;       // (rows, mx), (rows, mz), mz
    bind::Buffer<float> row_t, row_in;  // T, nr

    // Checks the sizes and, unless the output is empty, allocates everything.
    // Returns false when there is nothing to compute.
    bool prepare(const bind::View<const float, 4>& dense, uint64_t target) {
        T = target;
        d0 = static_cast<uint64_t>(dense.shape[0]);
        d1 = static_cast<uint64_t>(dense.shape[1]);
        rows = static_cast<uint64_t>(dense.shape[2]);
        nr = static_cast<uint64_t>(dense.shape[3]);
        const uint64_t total = buffer_count(bind::checked_mul(bind::checked_mul(d0, d1), rows), T, sizeof(float));
        out.shape = {static_cast<int64_t>(d0), static_cast<int64_t>(d1), static_cast<int64_t>(rows),
                     static_cast<int64_t>(T)};
        if (total == 0) return false;
        if (nr == 0) bind::value_error("cannot resample an empty retention-time axis to {} points", T);
        mz = T / 2 + 1;
        mx = nr / 2 + 1;
        const uint64_t n_z = buffer_count(rows, mz, sizeof(c64));
        const uint64_t n_x = buffer_count(rows, mx, sizeof(c64));
        check_fft_len(rows);
        check_fft_len(T);
        check_fft_len(nr);
        out.data = bind::Buffer<float>(total);
        x = bind::Buffer<c64>(n_x);
        z = bind::Buffer<c64>(n_z);
        row_c = bind::Buffer<c64>(mz);
        row_t = bind::Buffer<float>(T);
        row_in = bind::Buffer<float>(nr);
        g = static_cast<float>(T) / static_cast<float>(nr);
        n_copy = std::min(mx, mz);
        return true;
    }

    // X = 2-D transform of dense[i, j] (only the n_copy columns in use).
    void transform_slice(const bind::View<const float, 4>& dense, uint64_t i, uint64_t j) {
        forward_2d(slice_of(dense, static_cast<int64_t>(i), static_cast<int64_t>(j)), rows, nr, x.data(), n_copy,
                   row_in);
    }

    float* slice_out(uint64_t i, uint64_t j) const { return out.data.data() + (i * d1 + j) * rows * T; }
};

}  // namespace

Dense4 smooth_and_resample_dense_4d_core(const bind::View<const float, 4>& dense, const bind::View<const float, 2>& kernel,
                                         uint64_t target_rt_size) {
    Smoothing sm;
    if (!sm.prepare(dense, target_rt_size)) return std::move(sm.out);
    const uint64_t ns = sm.rows, T = sm.T, mz = sm.mz, mx = sm.mx, n_copy = sm.n_copy;
    bind::Buffer<c64> kf(buffer_count(ns, mz, sizeof(c64)));
    forward_2d(kernel, ns, T, kf.data(), mz, sm.row_t);  // the kernel's spectrum, once per call

    const uint64_t c0 = kernel_shift(static_cast<uint64_t>(kernel.shape[0]), ns);
    const uint64_t c1 = kernel_shift(static_cast<uint64_t>(kernel.shape[1]), T);
    for (uint64_t i = 0; i < sm.d0; ++i) {
        for (uint64_t j = 0; j < sm.d1; ++j) {
            sm.transform_slice(dense, i, j);
            for (uint64_t r = 0; r < ns; ++r) {
                const c64* xr = sm.x.data() + r * mx;
                const c64* kr = kf.data() + r * mz;
                c64* zr = sm.z.data() + r * mz;
                for (uint64_t q = 0; q < n_copy; ++q) zr[q] = cmul(xr[q], kr[q]);
                for (uint64_t q = n_copy; q < mz; ++q) zr[q] = cmul(c64{}, kr[q]);
            }
            float* slice_out = sm.slice_out(i, j);
            inverse_2d(
                sm.z.data(), ns, T, mz, sm.row_c, [&](uint64_t) { return sm.row_t.data(); },
                [&](uint64_t r, const float* y) {
                    const uint64_t ro = (r + ns - c0) % ns;  // output row ro takes row (ro + c0) mod ns
                    store_rolled(slice_out + ro * T, y, T, c1, sm.g);
                });
        }
    }
    return std::move(sm.out);
}

Dense4 smooth_and_resample_dense_1d_4d_core(const bind::View<const float, 4>& dense,
                                            const bind::View<const float, 1>& kernel_1d, uint64_t target_rt_size) {
    const uint64_t k = static_cast<uint64_t>(kernel_1d.shape[0]);
    if (k > target_rt_size) bind::value_error("kernel length {} exceeds target_rt_size {}", k, target_rt_size);
    Smoothing sm;
    if (!sm.prepare(dense, target_rt_size)) return std::move(sm.out);
    const uint64_t d2 = sm.rows, T = sm.T, mz = sm.mz, mx = sm.mx, n_copy = sm.n_copy;
    bind::Buffer<c64> kf(mz);
    // Kernel spectrum: the kernel at the start of T zeros, as a one-row transform.
    for (uint64_t t = 0; t < k; ++t) sm.row_t[t] = load(&kernel_1d[static_cast<int64_t>(t)], kernel_1d.aligned);
    real_fft_handler(T).forward(sm.row_t.data(), kf.data());

    const uint64_t c = kernel_shift(k, T);
    for (uint64_t i = 0; i < sm.d0; ++i) {
        for (uint64_t j = 0; j < sm.d1; ++j) {
            sm.transform_slice(dense, i, j);
            // Columns from n_copy on stay zero for the whole call.
            for (uint64_t r = 0; r < d2; ++r) {
                const c64* xr = sm.x.data() + r * mx;
                c64* zr = sm.z.data() + r * mz;
                for (uint64_t q = 0; q < n_copy; ++q) zr[q] = cmul(xr[q], kf[q]);
            }
            float* slice_out = sm.slice_out(i, j);
            inverse_2d(
                sm.z.data(), d2, T, n_copy, sm.row_c, [&](uint64_t) { return sm.row_t.data(); },
                [&](uint64_t r, const float* y) { store_rolled(slice_out + r * T, y, T, c, sm.g); });
        }
    }
    return std::move(sm.out);
}

// ---------------------------------------------------------------------------
// Python functions

namespace {

// `s`: None, or a tuple of two non-negative integers.
FftShape read_shape(bind::Args& a, const char* name) {
    PyObject* o = a.object(name);
    if (o == Py_None) return std::nullopt;
    try {
        if (!PyTuple_Check(o)) bind::not_an_instance(o, "tuple");
        const Py_ssize_t n = PyTuple_Size(o);
        if (n != 2) bind::value_error("expected a tuple of length 2, received a tuple of length {}", n);
        std::array<uint64_t, 2> v{};
        for (Py_ssize_t i = 0; i < 2; ++i) {
            bind::Ref idx = bind::Ref::steal(bind::check(PyNumber_Index(PyTuple_GetItem(o, i))));
            unsigned long long u = PyLong_AsUnsignedLongLong(idx.get());
            if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw bind::PyErrorSet();
            v[static_cast<size_t>(i)] = u;
        }
        return v;
    } catch (const bind::Panic&) {
        throw;
    } catch (...) {
        bind::set_error_from_current_exception();
        bind::add_processing_note(name);
        throw bind::PyErrorSet();
    }
}

PyObject* rfft2(bind::Args& a) {
    auto x = a.read<float, 2>("x");
    FftShape s = read_shape(a, "s");
    Array2<c64> r = rfft2_core(x, s);
    return bind::to_array(std::move(r.data), {r.rows, r.cols});
}
constexpr char kRfft2Doc[] =
    "rfft2(x, s=None)\n--\n\n"
    "2D real-to-complex FFT along the last two axes.";

PyObject* irfft2(bind::Args& a) {
    auto x = a.read<c64, 2>("x");
    FftShape s = read_shape(a, "s");
    Array2<float> r = irfft2_core(x, s);
    return bind::to_array(std::move(r.data), {r.rows, r.cols});
}
constexpr char kIrfft2Doc[] =
    "irfft2(x, s=None)\n--\n\n"
    "2D complex-to-real inverse FFT along the last two axes.";

PyObject* to_dense_array(Dense4&& d) {
    return bind::to_array(std::move(d.data), {d.shape[0], d.shape[1], d.shape[2], d.shape[3]});
}

PyObject* smooth_and_resample_dense_1d_4d(bind::Args& a) {
    auto dense = a.read<float, 4>("dense");
    auto kernel = a.read<float, 1>("kernel_1d");
    uint64_t target = a.u64("target_rt_size");
    return to_dense_array(smooth_and_resample_dense_1d_4d_core(dense, kernel, target));
}
constexpr char kSmooth1dDoc[] =
    "smooth_and_resample_dense_1d_4d(dense, kernel_1d, target_rt_size)\n--\n\n"
    "1D FFT convolution + resampling for a 4D dense array (non-TIMS).\n\n"
    "dense has shape (d0, d1, d2, n_rts) and the result (d0, d1, d2, target_rt_size).\n"
    "The kernel, zero-padded to target_rt_size, is transformed once and reused for\n"
    "every (i, j) slice. Each slice is transformed in 2D, its first\n"
    "min(n_rts // 2 + 1, target_rt_size // 2 + 1) bins are copied and multiplied by\n"
    "the kernel spectrum, and the inverse transform is scaled by\n"
    "target_rt_size / n_rts. The result is rolled back by ceil(len(kernel_1d) / 2)\n"
    "along the last axis (when that is shorter than the axis) to re-centre the kernel.\n"
    "Raises ValueError when the kernel is longer than target_rt_size.";

PyObject* smooth_and_resample_dense_4d(bind::Args& a) {
    auto dense = a.read<float, 4>("dense");
    auto kernel = a.read<float, 2>("kernel");
    uint64_t target = a.u64("target_rt_size");
    return to_dense_array(smooth_and_resample_dense_4d_core(dense, kernel, target));
}
constexpr char kSmooth4dDoc[] =
    "smooth_and_resample_dense_4d(dense, kernel, target_rt_size)\n--\n\n"
    "2D FFT convolution + resampling for a 4D dense array with a scan axis (TIMS).\n\n"
    "dense has shape (d0, d1, n_scans, n_rts) and the result\n"
    "(d0, d1, n_scans, target_rt_size). The kernel (k0, k1), zero-padded or cropped\n"
    "to (n_scans, target_rt_size), is transformed once and reused for every (i, j)\n"
    "slice. Each slice is transformed in 2D, its first\n"
    "min(n_rts // 2 + 1, target_rt_size // 2 + 1) bins are copied and multiplied by\n"
    "the kernel spectrum, and the inverse transform is scaled by\n"
    "target_rt_size / n_rts. The result is rolled back by ceil(k0 / 2) scans and\n"
    "ceil(k1 / 2) RT points (each only when shorter than its axis) to re-centre\n"
    "the kernel.";

}  // namespace

void init_fft_module(bind::Module& m) {
    m.def<rfft2>(kRfft2Doc);
    m.def<irfft2>(kIrfft2Doc);
    m.def<smooth_and_resample_dense_1d_4d>(kSmooth1dDoc);
    m.def<smooth_and_resample_dense_4d>(kSmooth4dDoc);
}
