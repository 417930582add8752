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
#include <utility>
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
// Lane-batched transforms
//
// A lane plan transforms L independent sequences of one length n at once. The
// data sit in split planes (real parts, imaginary parts) of n rows of L4 SIMD
// vectors, lane l of row t being element t of sequence l; every butterfly is
// then plain vector arithmetic over whole rows. The passes are Stockham
// decimation in frequency (natural order in and out, a scratch pair of planes),
// with radices 4, 2, 3, 5 and any odd prime up to kMaxLaneRadix; lengths with
// a larger prime factor run Bluestein's chirp convolution over such passes.

namespace fft_detail {

using v4 = float __attribute__((vector_size(16)));

struct LaneStage {
    uint32_t p = 0;         // radix
    uint64_t m = 0, s = 0;  // sub-length (current length / p) and stride
    // e^(-2 pi i j k / (p m)), j < m, 1 <= k < p: broadcast (re, im) at 2 ((p - 1) j + k - 1)
    std::vector<v4> tw;
    std::vector<v4> rr, ri;  // cos and sin of 2 pi j / p, j < p, broadcast (odd radices from 7 on)
};

struct LanePlan {
    uint64_t n = 0;
    std::vector<LaneStage> stages;
    // Lengths with a prime factor above kMaxLaneRadix run Bluestein's chirp
    // convolution over the passes of a smooth length conv_len >= 2n - 1.
    uint64_t conv_len = 0;
    LanePlanPtr conv;
    std::vector<v4> chirp;     // e^(-i pi j^2 / n), j < n: broadcast (re, im) at 2j
    std::vector<v4> spectrum;  // transform of the conjugate chirp, over conv_len: broadcast (re, im) at 2k
    mutable bind::Buffer<v4> work;  // the convolution's planes and scratch, grown on demand (the plan is per thread)
};

void LanePlanDeleter::operator()(LanePlan* p) const noexcept { delete p; }

}  // namespace fft_detail

namespace {

using fft_detail::LanePlan;
using fft_detail::LaneStage;
using fft_detail::v4;

// The odd-radix pass costs about p / 2 complex-by-real products per point;
// up to this prime it stays ahead of the chirp convolution (two transforms of
// at least twice the length; measured: 2x faster at 29-31, 1.2x at 67,
// equal near 79, 1.1x slower at 97).
constexpr uint64_t kMaxLaneRadix = 89;

// Radices of n, 4s first; empty when n has a prime factor above kMaxLaneRadix.
std::vector<uint32_t> lane_radices(uint64_t n) {
    std::vector<uint32_t> r;
    while (n % 4 == 0) {
        r.push_back(4);
        n /= 4;
    }
    if (n % 2 == 0) {
        r.push_back(2);
        n /= 2;
    }
    for (uint32_t f = 3; f <= kMaxLaneRadix; f += 2)
        while (n % f == 0) {
            r.push_back(f);
            n /= f;
        }
    if (n != 1) r.clear();
    return r;
}

// Lane plans cover the lengths of smoothing blocks; longer transforms run the
// plans above, whose scratch is one lane instead of a group of lanes.
constexpr uint64_t kMaxLaneLen = uint64_t{1} << 16;

// A plan of Stockham passes over the given radices of n.
fft_detail::LanePlanPtr passes_plan(uint64_t n, const std::vector<uint32_t>& radices) {
    fft_detail::LanePlanPtr plan(new LanePlan);
    plan->n = n;
    const double pi = 3.14159265358979323846;
    uint64_t len = n, s = 1;
    for (uint32_t p : radices) {
        LaneStage st;
        st.p = p;
        st.m = len / p;
        st.s = s;
        st.tw.resize(2 * st.m * (p - 1));
        for (uint64_t j = 0; j < st.m; ++j)
            for (uint32_t k = 1; k < p; ++k) {
                // j k < len: the angle is exact in double before the rounding to float
                const double angle = -2.0 * pi * static_cast<double>(j * k) / static_cast<double>(len);
                st.tw[2 * ((p - 1) * j + k - 1)] = v4{} + static_cast<float>(std::cos(angle));
                st.tw[2 * ((p - 1) * j + k - 1) + 1] = v4{} + static_cast<float>(std::sin(angle));
            }
        if (p > 5) {
            for (uint32_t j = 0; j < p; ++j) {
                const double angle = 2.0 * pi * static_cast<double>(j) / static_cast<double>(p);
                st.rr.push_back(v4{} + static_cast<float>(std::cos(angle)));
                st.ri.push_back(v4{} + static_cast<float>(std::sin(angle)));
            }
        }
        len = st.m;
        s *= p;
        plan->stages.push_back(std::move(st));
    }
    return plan;
}

void lane_fft(const LanePlan& plan, v4* re, v4* im, v4* sr, v4* si, uint64_t L4);

// Bluestein: X[k] = c[k] sum_t (x[t] c[t]) conj(c[k - t]), c[j] = e^(-i pi j^2 / n),
// the sum being a circular convolution of length m >= 2n - 1 with radices
// 2, 3, 4 and 5 only.
fft_detail::LanePlanPtr chirp_plan(uint64_t n) {
    uint64_t m = 2 * n - 1;
    std::vector<uint32_t> radices;
    for (;; ++m) {
        radices = lane_radices(m);
        if (!radices.empty() && std::all_of(radices.begin(), radices.end(), [](uint32_t p) { return p <= 5; })) break;
    }
    fft_detail::LanePlanPtr plan(new LanePlan);
    plan->n = n;
    plan->conv_len = m;
    plan->conv = passes_plan(m, radices);
    plan->chirp.resize(2 * n);
    const double pi = 3.14159265358979323846;
    for (uint64_t j = 0; j < n; ++j) {
        const uint64_t q = (j * j) % (2 * n);  // j^2 mod 2n keeps the angle exact
        const double angle = -pi * static_cast<double>(q) / static_cast<double>(n);
        plan->chirp[2 * j] = v4{} + static_cast<float>(std::cos(angle));
        plan->chirp[2 * j + 1] = v4{} + static_cast<float>(std::sin(angle));
    }
    // The conjugate chirp at 0 .. n-1 and m-n+1 .. m-1, transformed and divided by m.
    bind::Buffer<v4> br(m), bi(m), sr(m), si(m);
    for (uint64_t j = 0; j < n; ++j) {
        br[j] = plan->chirp[2 * j];
        bi[j] = -plan->chirp[2 * j + 1];
        if (j > 0) {
            br[m - j] = br[j];
            bi[m - j] = bi[j];
        }
    }
    lane_fft(*plan->conv, br.data(), bi.data(), sr.data(), si.data(), 1);
    plan->spectrum.resize(2 * m);
    const float inv_m = 1.0f / static_cast<float>(m);
    for (uint64_t k = 0; k < m; ++k) {
        plan->spectrum[2 * k] = br[k] * inv_m;
        plan->spectrum[2 * k + 1] = bi[k] * inv_m;
    }
    return plan;
}

fft_detail::LanePlanPtr make_lane_plan(uint64_t n) {
    if (n > kMaxLaneLen) return nullptr;
    std::vector<uint32_t> radices = lane_radices(n);
    if (radices.empty() && n != 1) return chirp_plan(n);
    return passes_plan(n, radices);
}

// (re, im) *= (wr + i wi)
inline void twiddle(v4& re, v4& im, v4 wr, v4 wi) {
    const v4 r = re * wr - im * wi;
    im = re * wi + im * wr;
    re = r;
}
inline void twiddle(v4& re, v4& im, float wr, float wi) { twiddle(re, im, v4{} + wr, v4{} + wi); }

// One Stockham pass of radix p: for j < m and every b < S = s L4,
// y[S (p j + k) + b] = w^(j k) sum_r x[S (j + r m) + b] e^(-2 pi i r k / p),
// w = e^(-2 pi i / (p m)). The twiddles of j sit at st.tw[2 (p - 1) j ...] as
// broadcast (re, im) pairs; j = 0 needs none.
void stage4(const LaneStage& st, uint64_t S, const v4* xr, const v4* xi, v4* yr, v4* yi) {
    const uint64_t m = st.m, Sm = S * m;
    for (uint64_t j = 0; j < m; ++j) {
        const v4 *a0r = xr + S * j, *a0i = xi + S * j;
        v4 *y0r = yr + S * 4 * j, *y0i = yi + S * 4 * j;
        const v4* w = st.tw.data() + 6 * j;
        const bool twiddled = j > 0;
        for (uint64_t b = 0; b < S; ++b) {
            const v4 x0r = a0r[b], x1r = a0r[b + Sm], x2r = a0r[b + 2 * Sm], x3r = a0r[b + 3 * Sm];
            const v4 x0i = a0i[b], x1i = a0i[b + Sm], x2i = a0i[b + 2 * Sm], x3i = a0i[b + 3 * Sm];
            const v4 t0r = x0r + x2r, t0i = x0i + x2i;
            const v4 t1r = x0r - x2r, t1i = x0i - x2i;
            const v4 t2r = x1r + x3r, t2i = x1i + x3i;
            const v4 t3r = x1i - x3i, t3i = x3r - x1r;  // -i (x1 - x3)
            v4 u1r = t1r + t3r, u1i = t1i + t3i;
            v4 u2r = t0r - t2r, u2i = t0i - t2i;
            v4 u3r = t1r - t3r, u3i = t1i - t3i;
            if (twiddled) {
                twiddle(u1r, u1i, w[0], w[1]);
                twiddle(u2r, u2i, w[2], w[3]);
                twiddle(u3r, u3i, w[4], w[5]);
            }
            y0r[b] = t0r + t2r;
            y0i[b] = t0i + t2i;
            y0r[b + S] = u1r;
            y0i[b + S] = u1i;
            y0r[b + 2 * S] = u2r;
            y0i[b + 2 * S] = u2i;
            y0r[b + 3 * S] = u3r;
            y0i[b + 3 * S] = u3i;
        }
    }
}

void stage2(const LaneStage& st, uint64_t S, const v4* xr, const v4* xi, v4* yr, v4* yi) {
    const uint64_t m = st.m, Sm = S * m;
    for (uint64_t j = 0; j < m; ++j) {
        const v4 *a0r = xr + S * j, *a0i = xi + S * j;
        v4 *y0r = yr + S * 2 * j, *y0i = yi + S * 2 * j;
        const v4* w = st.tw.data() + 2 * j;
        const bool twiddled = j > 0;
        for (uint64_t b = 0; b < S; ++b) {
            const v4 x0r = a0r[b], x1r = a0r[b + Sm], x0i = a0i[b], x1i = a0i[b + Sm];
            v4 dr = x0r - x1r, di = x0i - x1i;
            if (twiddled) twiddle(dr, di, w[0], w[1]);
            y0r[b] = x0r + x1r;
            y0i[b] = x0i + x1i;
            y0r[b + S] = dr;
            y0i[b + S] = di;
        }
    }
}

void stage3(const LaneStage& st, uint64_t S, const v4* xr, const v4* xi, v4* yr, v4* yi) {
    const uint64_t m = st.m, Sm = S * m;
    const float h = 0.866025403784438646763723170753f;  // sin(2 pi / 3)
    for (uint64_t j = 0; j < m; ++j) {
        const v4 *a0r = xr + S * j, *a0i = xi + S * j;
        v4 *y0r = yr + S * 3 * j, *y0i = yi + S * 3 * j;
        const v4* w = st.tw.data() + 4 * j;
        const bool twiddled = j > 0;
        for (uint64_t b = 0; b < S; ++b) {
            const v4 x0r = a0r[b], x1r = a0r[b + Sm], x2r = a0r[b + 2 * Sm];
            const v4 x0i = a0i[b], x1i = a0i[b + Sm], x2i = a0i[b + 2 * Sm];
            const v4 sr = x1r + x2r, si = x1i + x2i;
            const v4 cr = x0r - sr * 0.5f, ci = x0i - si * 0.5f;
            const v4 dr = (x1i - x2i) * h, di = (x2r - x1r) * h;  // -i sin(2 pi / 3) (x1 - x2)
            v4 u1r = cr + dr, u1i = ci + di;
            v4 u2r = cr - dr, u2i = ci - di;
            if (twiddled) {
                twiddle(u1r, u1i, w[0], w[1]);
                twiddle(u2r, u2i, w[2], w[3]);
            }
            y0r[b] = x0r + sr;
            y0i[b] = x0i + si;
            y0r[b + S] = u1r;
            y0i[b + S] = u1i;
            y0r[b + 2 * S] = u2r;
            y0i[b + 2 * S] = u2i;
        }
    }
}

void stage5(const LaneStage& st, uint64_t S, const v4* xr, const v4* xi, v4* yr, v4* yi) {
    const uint64_t m = st.m, Sm = S * m;
    const float c1 = 0.309016994374947424102293417183f, c2 = -0.809016994374947424102293417183f;  // cos(2 pi k / 5)
    const float s1 = 0.951056516295153572116439333379f, s2 = 0.587785252292473129168705954639f;   // sin(2 pi k / 5)
    for (uint64_t j = 0; j < m; ++j) {
        const v4 *a0r = xr + S * j, *a0i = xi + S * j;
        v4 *y0r = yr + S * 5 * j, *y0i = yi + S * 5 * j;
        const v4* w = st.tw.data() + 8 * j;
        const bool twiddled = j > 0;
        for (uint64_t b = 0; b < S; ++b) {
            const v4 x0r = a0r[b], x0i = a0i[b];
            const v4 x1r = a0r[b + Sm], x1i = a0i[b + Sm], x4r = a0r[b + 4 * Sm], x4i = a0i[b + 4 * Sm];
            const v4 x2r = a0r[b + 2 * Sm], x2i = a0i[b + 2 * Sm], x3r = a0r[b + 3 * Sm], x3i = a0i[b + 3 * Sm];
            const v4 t1r = x1r + x4r, t1i = x1i + x4i, t2r = x2r + x3r, t2i = x2i + x3i;
            const v4 t3r = x1r - x4r, t3i = x1i - x4i, t4r = x2r - x3r, t4i = x2i - x3i;
            const v4 a1r = x0r + t1r * c1 + t2r * c2, a1i = x0i + t1i * c1 + t2i * c2;
            const v4 a2r = x0r + t1r * c2 + t2r * c1, a2i = x0i + t1i * c2 + t2i * c1;
            const v4 b1r = t3r * s1 + t4r * s2, b1i = t3i * s1 + t4i * s2;
            const v4 b2r = t3r * s2 - t4r * s1, b2i = t3i * s2 - t4i * s1;
            // y1, y4 = a1 -/+ i b1; y2, y3 = a2 -/+ i b2
            v4 u1r = a1r + b1i, u1i = a1i - b1r, u4r = a1r - b1i, u4i = a1i + b1r;
            v4 u2r = a2r + b2i, u2i = a2i - b2r, u3r = a2r - b2i, u3i = a2i + b2r;
            if (twiddled) {
                twiddle(u1r, u1i, w[0], w[1]);
                twiddle(u2r, u2i, w[2], w[3]);
                twiddle(u3r, u3i, w[4], w[5]);
                twiddle(u4r, u4i, w[6], w[7]);
            }
            y0r[b] = x0r + t1r + t2r;
            y0i[b] = x0i + t1i + t2i;
            y0r[b + S] = u1r;
            y0i[b + S] = u1i;
            y0r[b + 2 * S] = u2r;
            y0i[b + 2 * S] = u2i;
            y0r[b + 3 * S] = u3r;
            y0i[b + 3 * S] = u3i;
            y0r[b + 4 * S] = u4r;
            y0i[b + 4 * S] = u4i;
        }
    }
}

// Any odd radix p <= kMaxLaneRadix as a p-point DFT over the symmetric sums
// and differences x[r] +/- x[p - r]:
// y[k], y[p - k] = x[0] + sum_r (x[r] + x[p - r]) cos(2 pi r k / p)
//                  -/+ i sum_r (x[r] - x[p - r]) sin(2 pi r k / p), r = 1 .. (p - 1) / 2.
void stage_odd(const LaneStage& st, uint64_t S, const v4* xr, const v4* xi, v4* yr, v4* yi) {
    const uint32_t p = st.p, h = (p - 1) / 2;
    const uint64_t m = st.m;
    v4 sr[kMaxLaneRadix / 2], si[kMaxLaneRadix / 2], dr[kMaxLaneRadix / 2], di[kMaxLaneRadix / 2];
    for (uint64_t j = 0; j < m; ++j) {
        const v4* w = st.tw.data() + 2 * (p - 1) * j;
        for (uint64_t b = 0; b < S; ++b) {
            const v4 x0r = xr[S * j + b], x0i = xi[S * j + b];
            v4 y0r = x0r, y0i = x0i;
            for (uint32_t r = 1; r <= h; ++r) {
                const uint64_t ia = S * (j + r * m) + b, ib = S * (j + (p - r) * m) + b;
                sr[r - 1] = xr[ia] + xr[ib];
                si[r - 1] = xi[ia] + xi[ib];
                dr[r - 1] = xr[ia] - xr[ib];
                di[r - 1] = xi[ia] - xi[ib];
                y0r = y0r + sr[r - 1];
                y0i = y0i + si[r - 1];
            }
            yr[S * p * j + b] = y0r;
            yi[S * p * j + b] = y0i;
            for (uint32_t k = 1; k <= h; ++k) {
                v4 ar = x0r, ai = x0i, br{}, bi{};
                for (uint32_t r = 1, q = k; r <= h; ++r, q = q + k >= p ? q + k - p : q + k) {  // q = r k mod p
                    const v4 c = st.rr[q], s = st.ri[q];
                    ar = ar + sr[r - 1] * c;
                    ai = ai + si[r - 1] * c;
                    br = br + dr[r - 1] * s;
                    bi = bi + di[r - 1] * s;
                }
                v4 ukr = ar + bi, uki = ai - br, unr = ar - bi, uni = ai + br;  // y[k], y[p - k]
                if (j > 0) {
                    twiddle(ukr, uki, w[2 * (k - 1)], w[2 * (k - 1) + 1]);
                    twiddle(unr, uni, w[2 * (p - k - 1)], w[2 * (p - k - 1) + 1]);
                }
                yr[S * (p * j + k) + b] = ukr;
                yi[S * (p * j + k) + b] = uki;
                yr[S * (p * j + p - k) + b] = unr;
                yi[S * (p * j + p - k) + b] = uni;
            }
        }
    }
}

void run_stage(const LaneStage& st, uint64_t S, const v4* xr, const v4* xi, v4* yr, v4* yi) {
    switch (st.p) {
        case 4: stage4(st, S, xr, xi, yr, yi); break;
        case 2: stage2(st, S, xr, xi, yr, yi); break;
        case 3: stage3(st, S, xr, xi, yr, yi); break;
        case 5: stage5(st, S, xr, xi, yr, yi); break;
        default: stage_odd(st, S, xr, xi, yr, yi); break;
    }
}

// The forward transform of (re, im), n rows of L4 vectors, through the chirp
// convolution; the result is back in (re, im).
void chirp_fft(const LanePlan& plan, v4* re, v4* im, uint64_t L4) {
    const uint64_t n = plan.n, m = plan.conv_len, size = m * L4;
    if (plan.work.size() < 4 * size) plan.work = bind::Buffer<v4>(buffer_count(4, size, sizeof(v4)));
    v4 *ar = plan.work.data(), *ai = ar + size, *sr = ai + size, *si = sr + size;
    const v4* c = plan.chirp.data();
    for (uint64_t t = 0; t < n; ++t)
        for (uint64_t v = 0; v < L4; ++v) {
            v4 xr = re[t * L4 + v], xi = im[t * L4 + v];
            twiddle(xr, xi, c[2 * t], c[2 * t + 1]);
            ar[t * L4 + v] = xr;
            ai[t * L4 + v] = xi;
        }
    std::fill(ar + n * L4, ar + size, v4{});
    std::fill(ai + n * L4, ai + size, v4{});
    lane_fft(*plan.conv, ar, ai, sr, si, L4);
    const v4* s = plan.spectrum.data();
    for (uint64_t k = 0; k < m; ++k)
        for (uint64_t v = 0; v < L4; ++v) twiddle(ar[k * L4 + v], ai[k * L4 + v], s[2 * k], s[2 * k + 1]);
    lane_fft(*plan.conv, ai, ar, si, sr, L4);  // the inverse, by swapped planes
    for (uint64_t k = 0; k < n; ++k)
        for (uint64_t v = 0; v < L4; ++v) {
            v4 yr = ar[k * L4 + v], yi = ai[k * L4 + v];
            twiddle(yr, yi, c[2 * k], c[2 * k + 1]);
            re[k * L4 + v] = yr;
            im[k * L4 + v] = yi;
        }
}

// Forward transform (inverse: swap the planes of data and scratch) of the
// plan's length over L4 lane vectors; the result is back in (re, im). The
// last pass (m = 1) reads and writes the same places, so when the pass count
// is odd it runs in place and no copy back is needed.
void lane_fft(const LanePlan& plan, v4* re, v4* im, v4* sr, v4* si, uint64_t L4) {
    if (plan.conv_len != 0) {
        chirp_fft(plan, re, im, L4);
        return;
    }
    v4 *xr = re, *xi = im, *yr = sr, *yi = si;
    const size_t n_stages = plan.stages.size();
    for (size_t q = 0; q < n_stages; ++q) {
        const LaneStage& st = plan.stages[q];
        const bool in_place = q + 1 == n_stages && n_stages % 2 == 1;
        if (in_place) {
            yr = xr;
            yi = xi;
        }
        run_stage(st, st.s * L4, xr, xi, yr, yi);
        std::swap(xr, yr);
        std::swap(xi, yi);
    }
}

void lane_fft_inverse(const LanePlan& plan, v4* re, v4* im, v4* sr, v4* si, uint64_t L4) {
    lane_fft(plan, im, re, si, sr, L4);  // ifft(x) = swap(fft(swap(x))), swap(a + bi) = b + ai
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

const fft_detail::LanePlan* ComplexFftHandler::lane_plan() {
    if (!lanes_built_) {
        lanes_ = make_lane_plan(n_);
        lanes_built_ = true;
    }
    return lanes_.get();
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

// Sizes and output of one smoothing call: dense (d0, d1, rows, nr) to
// (d0, d1, rows, T).
struct Smoothing {
    uint64_t d0 = 0, d1 = 0, rows = 0, nr = 0, T = 0;
    uint64_t mz = 0, mx = 0;  // bins of the output and of the input spectrum rows
    uint64_t n_copy = 0;
    float g = 0.0f;
    Dense4 out;

    // Checks the sizes and, unless the output is empty, allocates it.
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
        buffer_count(rows, std::max(mz, mx), sizeof(c64));
        check_fft_len(rows);
        check_fft_len(T);
        check_fft_len(nr);
        out.data = bind::Buffer<float>(total);
        g = static_cast<float>(T) / static_cast<float>(nr);
        n_copy = std::min(mx, mz);
        return true;
    }

    float* slice_out(uint64_t i, uint64_t j) const { return out.data.data() + (i * d1 + j) * rows * T; }
};

// Scratch of the row-by-row path over the handlers' own plans (lengths above
// kMaxLaneLen, which the lane plans do not cover).
struct RowByRowScratch {
    bind::Buffer<c64> x, z, row_c;       // (rows, mx), (rows, mz), mz
    bind::Buffer<float> row_t, row_in;  // T, nr

    explicit RowByRowScratch(const Smoothing& sm)
        : x(sm.rows * sm.mx), z(sm.rows * sm.mz), row_c(sm.mz), row_t(sm.T), row_in(sm.nr) {}

    // X = 2-D transform of dense[i, j] (only the n_copy columns in use).
    void transform_slice(const Smoothing& sm, const bind::View<const float, 4>& dense, uint64_t i, uint64_t j) {
        forward_2d(slice_of(dense, static_cast<int64_t>(i), static_cast<int64_t>(j)), sm.rows, sm.nr, x.data(),
                   sm.n_copy, row_in);
    }
};

// ---------------------------------------------------------------------------
// Smoothing over lane plans
//
// Real rows go two to a lane, row 2l as the real and row 2l+1 as the
// imaginary part of lane l. The two spectra come apart through conjugate
// symmetry, A[k] = z[k] + conj(z[-k]) and B[k] = -i (z[k] - conj(z[-k])) (both
// doubled), and a pair of half spectra goes back as one complex lane
// A[k] + i B[k], A's inverse landing in the real and B's in the imaginary part.

// Planes of `len` rows of L4 lane vectors.
struct Planes {
    bind::Buffer<v4> re, im;
    uint64_t L4 = 0;
    Planes() = default;
    Planes(uint64_t len, uint64_t l4) : re(buffer_count(len, l4, sizeof(v4))), im(len * l4), L4(l4) {}
    float* fre() const { return reinterpret_cast<float*>(re.data()); }
    float* fim() const { return reinterpret_cast<float*>(im.data()); }
};

inline uint64_t vectors_for(uint64_t lanes) { return (lanes + 3) / 4; }

// The lane plan of length n, or null.
const LanePlan* lane_plan_of(uint64_t n) { return complex_fft_handler(n).lane_plan(); }

// Reads element t of a strided row (zero past `len`).
inline float row_at(const float* row, int64_t stride, uint64_t t, uint64_t len, bool aligned) {
    return t < len ? load(row + static_cast<int64_t>(t) * stride, aligned) : 0.0f;
}

// Pair separation at bin k of n: (A, B), doubled, from lanes k and -k.
inline void separate(const Planes& x, uint64_t k, uint64_t n, uint64_t v, v4& ar, v4& ai, v4& br, v4& bi) {
    const uint64_t nk = k == 0 ? 0 : n - k;
    const v4 zr = x.re[k * x.L4 + v], zi = x.im[k * x.L4 + v];
    const v4 yr = x.re[nk * x.L4 + v], yi = x.im[nk * x.L4 + v];
    ar = zr + yr;
    ai = zi - yi;
    br = zi + yi;
    bi = yr - zr;
}

// Writes the pair (A, B) of half spectra at bin k of a length-n complex lane:
// A + i B at k and conj(A) + i conj(B) at n - k.
inline void join(Planes& w, uint64_t k, uint64_t n, uint64_t v, v4 ar, v4 ai, v4 br, v4 bi) {
    w.re[k * w.L4 + v] = ar - bi;
    w.im[k * w.L4 + v] = ai + br;
    if (k != 0 && 2 * k != n) {
        w.re[(n - k) * w.L4 + v] = ar + bi;
        w.im[(n - k) * w.L4 + v] = br - ai;
    }
}

// Unaligned vector loads and stores of four floats.
inline v4 load4(const float* p) {
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }

#if defined(__clang__)
#define FFT_SHUFFLE(a, b, i0, i1, i2, i3) __builtin_shufflevector(a, b, i0, i1, i2, i3)
#else
using v4i = int __attribute__((vector_size(16)));
#define FFT_SHUFFLE(a, b, i0, i1, i2, i3) __builtin_shuffle(a, b, v4i{i0, i1, i2, i3})
#endif

// Rows a, b, c, d become the columns.
inline void transpose4(v4& a, v4& b, v4& c, v4& d) {
    const v4 t0 = FFT_SHUFFLE(a, b, 0, 4, 1, 5), t1 = FFT_SHUFFLE(c, d, 0, 4, 1, 5);
    const v4 t2 = FFT_SHUFFLE(a, b, 2, 6, 3, 7), t3 = FFT_SHUFFLE(c, d, 2, 6, 3, 7);
    a = FFT_SHUFFLE(t0, t1, 0, 1, 4, 5);
    b = FFT_SHUFFLE(t0, t1, 2, 3, 6, 7);
    c = FFT_SHUFFLE(t2, t3, 0, 1, 4, 5);
    d = FFT_SHUFFLE(t2, t3, 2, 3, 6, 7);
}

// Real rows of `width` points (stride st; rows[2l] and rows[2l + 1], null for
// a missing row) into the planes x: row 2l as the real and row 2l + 1 as the
// imaginary part of lane l, plane rows t < width (missing rows give zeros).
void gather_pairs(Planes& x, const float* const* rows, int64_t st, uint64_t width, bool aligned) {
    const uint64_t L4 = x.L4;
    uint64_t t = 0;
    if (st == 1) {
        for (; t + 4 <= width; t += 4)
            for (uint64_t v = 0; v < L4; ++v) {
                const float* const* r = rows + 8 * v;
                v4 a0 = r[0] ? load4(r[0] + t) : v4{}, b0 = r[1] ? load4(r[1] + t) : v4{};
                v4 a1 = r[2] ? load4(r[2] + t) : v4{}, b1 = r[3] ? load4(r[3] + t) : v4{};
                v4 a2 = r[4] ? load4(r[4] + t) : v4{}, b2 = r[5] ? load4(r[5] + t) : v4{};
                v4 a3 = r[6] ? load4(r[6] + t) : v4{}, b3 = r[7] ? load4(r[7] + t) : v4{};
                transpose4(a0, a1, a2, a3);
                transpose4(b0, b1, b2, b3);
                v4 *xr = x.re.data() + t * L4 + v, *xi = x.im.data() + t * L4 + v;
                xr[0] = a0;
                xr[L4] = a1;
                xr[2 * L4] = a2;
                xr[3 * L4] = a3;
                xi[0] = b0;
                xi[L4] = b1;
                xi[2 * L4] = b2;
                xi[3 * L4] = b3;
            }
    }
    float *xr = x.fre(), *xi = x.fim();
    for (; t < width; ++t)
        for (uint64_t l = 0; l < 4 * L4; ++l) {
            const int64_t off = static_cast<int64_t>(t) * st;
            xr[t * 4 * L4 + l] = rows[2 * l] ? load(rows[2 * l] + off, aligned) : 0.0f;
            xi[t * 4 * L4 + l] = rows[2 * l + 1] ? load(rows[2 * l + 1] + off, aligned) : 0.0f;
        }
}

// The inverse of gather_pairs for output rows of len points: lane l of the
// real plane goes to dst[2l], of the imaginary plane to dst[2l + 1] (null:
// dropped), rolled back by c and multiplied by g.
void scatter_pairs(const Planes& x, float* const* dst, uint64_t len, uint64_t c, float g) {
    const uint64_t L4 = x.L4, head = len - c;
    const float *xr = x.fre(), *xi = x.fim();
    // output points [t0, t1) come from plane rows [s0, s0 + t1 - t0)
    auto segment = [&](uint64_t t0, uint64_t t1, uint64_t s0) {
        uint64_t t = t0;
        for (; t + 4 <= t1; t += 4) {
            const uint64_t s = s0 + (t - t0);
            for (uint64_t v = 0; v < L4; ++v) {
                const v4 *pr = x.re.data() + s * L4 + v, *pi = x.im.data() + s * L4 + v;
                v4 a0 = pr[0], a1 = pr[L4], a2 = pr[2 * L4], a3 = pr[3 * L4];
                v4 b0 = pi[0], b1 = pi[L4], b2 = pi[2 * L4], b3 = pi[3 * L4];
                transpose4(a0, a1, a2, a3);
                transpose4(b0, b1, b2, b3);
                float* const* d = dst + 8 * v;
                if (d[0]) store4(d[0] + t, a0 * g);
                if (d[1]) store4(d[1] + t, b0 * g);
                if (d[2]) store4(d[2] + t, a1 * g);
                if (d[3]) store4(d[3] + t, b1 * g);
                if (d[4]) store4(d[4] + t, a2 * g);
                if (d[5]) store4(d[5] + t, b2 * g);
                if (d[6]) store4(d[6] + t, a3 * g);
                if (d[7]) store4(d[7] + t, b3 * g);
            }
        }
        for (; t < t1; ++t) {
            const uint64_t s = s0 + (t - t0);
            for (uint64_t l = 0; l < 4 * L4; ++l) {
                if (dst[2 * l]) dst[2 * l][t] = xr[s * 4 * L4 + l] * g;
                if (dst[2 * l + 1]) dst[2 * l + 1][t] = xi[s * 4 * L4 + l] * g;
            }
        }
    };
    segment(0, head, c);
    segment(head, len, 0);
}

// Pairs of rows per batched 1-D transform.
constexpr uint64_t kRowPairsPerBatch = 8;

void smooth_1d_by_lanes(const bind::View<const float, 4>& dense, const c64* kf, uint64_t c, Smoothing& sm,
                        const LanePlan& in_plan, const LanePlan& out_plan) {
    const uint64_t d2 = sm.rows, nr = sm.nr, T = sm.T, n_copy = sm.n_copy;
    const uint64_t per_slice = (d2 + 1) / 2;
    const uint64_t n_pairs = bind::checked_mul(sm.d0 * sm.d1, per_slice);
    const uint64_t L4 = vectors_for(std::min(n_pairs, kRowPairsPerBatch));
    const uint64_t len = std::max(nr, T);
    Planes x(len, L4), w(len, L4);
    // The kernel spectrum with the inverse scaling 1/T and the 1/2 of the doubled separation.
    const float f = 0.5f / static_cast<float>(T);
    std::vector<float> kr(sm.mz), ki(sm.mz);
    for (uint64_t k = 0; k < sm.mz; ++k) {
        kr[k] = kf[k].real() * f;
        ki[k] = kf[k].imag() * f;
    }
    std::vector<const float*> rows(8 * L4);
    std::vector<float*> outs(8 * L4);
    for (uint64_t p0 = 0; p0 < n_pairs; p0 += kRowPairsPerBatch) {
        const uint64_t count = std::min(kRowPairsPerBatch, n_pairs - p0);
        std::fill(rows.begin(), rows.end(), nullptr);
        for (uint64_t l = 0; l < count; ++l) {
            const uint64_t p = p0 + l, s = p / per_slice, r = 2 * (p % per_slice);
            rows[2 * l] = dense.data + static_cast<int64_t>(s / sm.d1) * dense.strides[0] +
                          static_cast<int64_t>(s % sm.d1) * dense.strides[1] + static_cast<int64_t>(r) * dense.strides[2];
            if (r + 1 < d2) rows[2 * l + 1] = rows[2 * l] + dense.strides[2];
        }
        gather_pairs(x, rows.data(), dense.strides[3], nr, dense.aligned);
        lane_fft(in_plan, x.re.data(), x.im.data(), w.re.data(), w.im.data(), L4);
        for (uint64_t k = 0; 2 * k <= T; ++k) {
            const bool real_bin = k == 0 || 2 * k == T;  // the inverse ignores these imaginary parts
            for (uint64_t v = 0; v < L4; ++v) {
                v4 ar{}, ai{}, br{}, bi{};
                if (k < n_copy) separate(x, k, nr, v, ar, ai, br, bi);
                twiddle(ar, ai, kr[k], ki[k]);
                twiddle(br, bi, kr[k], ki[k]);
                if (real_bin) ai = bi = v4{};
                join(w, k, T, v, ar, ai, br, bi);
            }
        }
        lane_fft_inverse(out_plan, w.re.data(), w.im.data(), x.re.data(), x.im.data(), L4);
        std::fill(outs.begin(), outs.end(), nullptr);
        for (uint64_t l = 0; l < count; ++l) {
            const uint64_t p = p0 + l, s = p / per_slice, r = 2 * (p % per_slice);
            outs[2 * l] = sm.out.data.data() + (s * d2 + r) * T;
            if (r + 1 < d2) outs[2 * l + 1] = outs[2 * l] + T;
        }
        scatter_pairs(w, outs.data(), T, c, sm.g);
    }
}

// Lane vectors per transform group: the transforms run over groups of this many
// vectors, so that a group's planes and scratch stay in the first-level cache.
constexpr uint64_t kGroupVectors = 2;

// The 2-D smoothing over lane plans: scan rows paired along RT, spectrum
// columns as lanes along the scan axis, both in groups of kGroupVectors.
// Column planes are blocked by group: vector cv of scan row r sits at
// ((cv / G) ns + r) G + cv % G, so each group is one contiguous (ns, G) lane set.
class Smoothing2dByLanes {
public:
    static constexpr uint64_t G = kGroupVectors;

    Smoothing2dByLanes(const Smoothing& sm, const LanePlan& in_plan, const LanePlan& out_plan, const LanePlan& scan_plan)
        : sm_(sm), in_plan_(in_plan), out_plan_(out_plan), scan_plan_(scan_plan),
          row_groups_(ceil_div((sm.rows + 1) / 2, 4 * G)), f_groups_(ceil_div(vectors_for(sm.n_copy), G)),
          c_groups_(ceil_div(vectors_for(sm.mz), G)), x_(std::max(sm.nr, sm.T), G), xs_(std::max(sm.nr, sm.T), G),
          f_(buffer_count(sm.rows, f_groups_ * G, sizeof(v4)), 1), z_(sm.rows * c_groups_ * G, 1),
          zs_(sm.rows * G, 1), kf_(sm.rows * c_groups_ * G, 1), rows_(8 * G), outs_(8 * G) {}

    // The kernel spectrum, scaled by 1/(ns T) and the 1/4 of two doubled separations.
    void set_kernel(const bind::View<const float, 2>& kernel) {
        forward(kernel, sm_.T, out_plan_, sm_.mz, c_groups_, z_);
        const float f = 0.25f / (static_cast<float>(sm_.rows) * static_cast<float>(sm_.T));
        for (uint64_t q = 0; q < z_.re.size(); ++q) {
            kf_.re[q] = z_.re[q] * f;
            kf_.im[q] = z_.im[q] * f;
        }
    }

    void run(const bind::View<const float, 2>& slice, float* out, uint64_t c0, uint64_t c1) {
        const uint64_t ns = sm_.rows, T = sm_.T;
        forward(slice, sm_.nr, in_plan_, sm_.n_copy, f_groups_, f_);
        // Z = X KF; the columns past the copied ones are 0 KF.
        const uint64_t n_f = f_.re.size();
        for (uint64_t q = 0; q < z_.re.size(); ++q) {
            const v4 a = q < n_f ? f_.re[q] : v4{}, b = q < n_f ? f_.im[q] : v4{};
            z_.re[q] = a * kf_.re[q] - b * kf_.im[q];
            z_.im[q] = a * kf_.im[q] + b * kf_.re[q];
        }
        for (uint64_t g = 0; g < c_groups_; ++g)
            lane_fft_inverse(scan_plan_, z_.re.data() + g * ns * G, z_.im.data() + g * ns * G, zs_.re.data(),
                             zs_.im.data(), G);
        for (uint64_t g = 0; g < row_groups_; ++g) {
            join_rows(g, T);
            lane_fft_inverse(out_plan_, x_.re.data(), x_.im.data(), xs_.re.data(), xs_.im.data(), G);
            std::fill(outs_.begin(), outs_.end(), nullptr);
            for (uint64_t e = 0; e < 8 * G && 8 * G * g + e < ns; ++e)  // output row ro takes row (ro + c0) mod ns
                outs_[e] = out + (8 * G * g + e + ns - c0) % ns * T;
            scatter_pairs(x_, outs_.data(), T, c1, sm_.g);
        }
    }

private:
    static uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

    // Index of column vector cv of scan row r in the blocked column planes.
    uint64_t col(uint64_t r, uint64_t cv) const { return ((cv / G) * sm_.rows + r) * G + cv % G; }

    // out (blocked column planes of `groups` groups) = twice the 2-D transform
    // of src cropped or zero-padded to (ns, n), columns 0 .. cols-1; lanes
    // from cols on are never written.
    void forward(const bind::View<const float, 2>& src, uint64_t n, const LanePlan& plan, uint64_t cols,
                 uint64_t groups, Planes& out) {
        const uint64_t ns = sm_.rows;
        const uint64_t rows = std::min<uint64_t>(static_cast<uint64_t>(src.shape[0]), ns);
        const uint64_t width = std::min<uint64_t>(static_cast<uint64_t>(src.shape[1]), n);
        for (uint64_t g = 0; g < row_groups_; ++g) {
            for (uint64_t e = 0; e < 8 * G; ++e) {
                const uint64_t r = 8 * G * g + e;
                rows_[e] = r < rows ? src.data + static_cast<int64_t>(r) * src.strides[0] : nullptr;
            }
            gather_pairs(x_, rows_.data(), src.strides[1], width, src.aligned);
            std::fill(x_.re.begin() + width * G, x_.re.begin() + n * G, v4{});
            std::fill(x_.im.begin() + width * G, x_.im.begin() + n * G, v4{});
            lane_fft(plan, x_.re.data(), x_.im.data(), xs_.re.data(), xs_.im.data(), G);
            separate_rows(g, n, cols, out);
        }
        for (uint64_t g = 0; g < groups; ++g)
            lane_fft(scan_plan_, out.re.data() + g * ns * G, out.im.data() + g * ns * G, zs_.re.data(), zs_.im.data(),
                     G);
    }

    // Spectrum rows of row group g apart (x_, length n), columns k < cols,
    // into the blocked column planes out.
    void separate_rows(uint64_t g, uint64_t n, uint64_t cols, Planes& out) {
        const uint64_t ns = sm_.rows;
        float *o_r = out.fre(), *o_i = out.fim();
        for (uint64_t v = 0; v < G; ++v) {
            const uint64_t r0 = 8 * (G * g + v);
            if (r0 >= ns) break;
            const uint64_t n_rows = std::min<uint64_t>(8, ns - r0);
            uint64_t k = 0;
            for (; k + 4 <= cols; k += 4) {
                v4 q[4][4];  // [bin][A re, A im, B re, B im] for the block's four pairs
                for (uint64_t u = 0; u < 4; ++u) separate(x_, k + u, n, v, q[u][0], q[u][1], q[u][2], q[u][3]);
                for (int part = 0; part < 4; ++part) {
                    v4 per_pair[4] = {q[0][part], q[1][part], q[2][part], q[3][part]};
                    transpose4(per_pair[0], per_pair[1], per_pair[2], per_pair[3]);  // four bins per pair
                    for (uint64_t e = 0; e < 4; ++e) {
                        const uint64_t dr = 2 * e + (part >= 2 ? 1 : 0);
                        if (dr < n_rows) (part % 2 == 0 ? out.re : out.im)[col(r0 + dr, k / 4)] = per_pair[e];
                    }
                }
            }
            for (; k < cols; ++k) {
                v4 ar, ai, br, bi;
                separate(x_, k, n, v, ar, ai, br, bi);
                for (uint64_t e = 0; e < 4; ++e) {
                    const uint64_t r = r0 + 2 * e;
                    if (r < ns) {
                        o_r[col(r, k / 4) * 4 + k % 4] = ar[e];
                        o_i[col(r, k / 4) * 4 + k % 4] = ai[e];
                    }
                    if (r + 1 < ns) {
                        o_r[col(r + 1, k / 4) * 4 + k % 4] = br[e];
                        o_i[col(r + 1, k / 4) * 4 + k % 4] = bi[e];
                    }
                }
            }
        }
    }

    // Rows of row group g of the half spectrum z_ (bins k <= T/2), two to a
    // lane, into one complex lane each of x_ (length T); the imaginary parts of
    // bin 0 and, for even T, bin T/2 are dropped, as a real inverse does.
    void join_rows(uint64_t g, uint64_t T) {
        const uint64_t ns = sm_.rows, half = T / 2;
        const float *zr = z_.fre(), *zi = z_.fim();
        for (uint64_t v = 0; v < G; ++v) {
            const uint64_t r0 = 8 * (G * g + v);
            uint64_t k = 0;
            for (; k + 4 <= half + 1; k += 4) {
                v4 q[4][4];  // [A re, A im, B re, B im][pair]: four bins each
                for (uint64_t e = 0; e < 4; ++e) {
                    const uint64_t r = r0 + 2 * e;
                    q[0][e] = q[1][e] = q[2][e] = q[3][e] = v4{};
                    if (r < ns) {
                        q[0][e] = z_.re[col(r, k / 4)];
                        q[1][e] = z_.im[col(r, k / 4)];
                    }
                    if (r + 1 < ns) {
                        q[2][e] = z_.re[col(r + 1, k / 4)];
                        q[3][e] = z_.im[col(r + 1, k / 4)];
                    }
                }
                for (auto& part : q) transpose4(part[0], part[1], part[2], part[3]);  // now per bin
                for (uint64_t u = 0; u < 4; ++u) {
                    v4 ai = q[1][u], bi = q[3][u];
                    if (k + u == 0 || 2 * (k + u) == T) ai = bi = v4{};
                    join(x_, k + u, T, v, q[0][u], ai, q[2][u], bi);
                }
            }
            for (; k <= half; ++k) {
                v4 ar{}, ai{}, br{}, bi{};
                for (uint64_t e = 0; e < 4; ++e) {
                    const uint64_t r = r0 + 2 * e;
                    if (r < ns) {
                        ar[e] = zr[col(r, k / 4) * 4 + k % 4];
                        ai[e] = zi[col(r, k / 4) * 4 + k % 4];
                    }
                    if (r + 1 < ns) {
                        br[e] = zr[col(r + 1, k / 4) * 4 + k % 4];
                        bi[e] = zi[col(r + 1, k / 4) * 4 + k % 4];
                    }
                }
                if (k == 0 || 2 * k == T) ai = bi = v4{};
                join(x_, k, T, v, ar, ai, br, bi);
            }
        }
    }

    const Smoothing& sm_;
    const LanePlan &in_plan_, &out_plan_, &scan_plan_;
    uint64_t row_groups_, f_groups_, c_groups_;  // groups of row pairs, of copied columns, of output columns
    Planes x_, xs_;                              // one row group along RT and its scratch
    Planes f_, z_, zs_, kf_;  // the slice's spectrum, the product, scan scratch, the kernel's spectrum
    std::vector<const float*> rows_;  // input rows of a row group, null past the last
    std::vector<float*> outs_;        // output rows of a row group, null past the last
};

}  // namespace

Dense4 smooth_and_resample_dense_4d_core(const bind::View<const float, 4>& dense, const bind::View<const float, 2>& kernel,
                                         uint64_t target_rt_size) {
    Smoothing sm;
    if (!sm.prepare(dense, target_rt_size)) return std::move(sm.out);
    const uint64_t ns = sm.rows, T = sm.T, mz = sm.mz, mx = sm.mx, n_copy = sm.n_copy;
    const uint64_t c0 = kernel_shift(static_cast<uint64_t>(kernel.shape[0]), ns);
    const uint64_t c1 = kernel_shift(static_cast<uint64_t>(kernel.shape[1]), T);
    const LanePlan* in_plan = lane_plan_of(sm.nr);
    const LanePlan* out_plan = lane_plan_of(T);
    const LanePlan* scan_plan = lane_plan_of(ns);
    if (in_plan && out_plan && scan_plan) {
        Smoothing2dByLanes lanes(sm, *in_plan, *out_plan, *scan_plan);
        lanes.set_kernel(kernel);
        for (uint64_t i = 0; i < sm.d0; ++i)
            for (uint64_t j = 0; j < sm.d1; ++j)
                lanes.run(slice_of(dense, static_cast<int64_t>(i), static_cast<int64_t>(j)), sm.slice_out(i, j), c0, c1);
        return std::move(sm.out);
    }

    RowByRowScratch ws(sm);
    bind::Buffer<c64> kf(buffer_count(ns, mz, sizeof(c64)));
    forward_2d(kernel, ns, T, kf.data(), mz, ws.row_t);  // the kernel's spectrum, once per call
    for (uint64_t i = 0; i < sm.d0; ++i) {
        for (uint64_t j = 0; j < sm.d1; ++j) {
            ws.transform_slice(sm, dense, i, j);
            for (uint64_t r = 0; r < ns; ++r) {
                const c64* xr = ws.x.data() + r * mx;
                const c64* kr = kf.data() + r * mz;
                c64* zr = ws.z.data() + r * mz;
                for (uint64_t q = 0; q < n_copy; ++q) zr[q] = cmul(xr[q], kr[q]);
                for (uint64_t q = n_copy; q < mz; ++q) zr[q] = cmul(c64{}, kr[q]);
            }
            float* slice_out = sm.slice_out(i, j);
            inverse_2d(
                ws.z.data(), ns, T, mz, ws.row_c, [&](uint64_t) { return ws.row_t.data(); },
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
    {
        // Kernel spectrum: the kernel at the start of T zeros, as a one-row transform.
        bind::Buffer<float> padded(T);
        for (uint64_t t = 0; t < k; ++t) padded[t] = load(&kernel_1d[static_cast<int64_t>(t)], kernel_1d.aligned);
        real_fft_handler(T).forward(padded.data(), kf.data());
    }
    const uint64_t c = kernel_shift(k, T);
    // The kernel is the same for every row of a slice, so the transform over
    // axis 2 and its inverse cancel: the rows are smoothed one by one.
    const LanePlan* in_plan = lane_plan_of(sm.nr);
    const LanePlan* out_plan = lane_plan_of(T);
    if (in_plan && out_plan) {
        smooth_1d_by_lanes(dense, kf.data(), c, sm, *in_plan, *out_plan);
        return std::move(sm.out);
    }

    RowByRowScratch ws(sm);
    for (uint64_t i = 0; i < sm.d0; ++i) {
        for (uint64_t j = 0; j < sm.d1; ++j) {
            ws.transform_slice(sm, dense, i, j);
            // Columns from n_copy on stay zero for the whole call.
            for (uint64_t r = 0; r < d2; ++r) {
                const c64* xr = ws.x.data() + r * mx;
                c64* zr = ws.z.data() + r * mz;
                for (uint64_t q = 0; q < n_copy; ++q) zr[q] = cmul(xr[q], kf[q]);
            }
            float* slice_out = sm.slice_out(i, j);
            inverse_2d(
                ws.z.data(), d2, T, n_copy, ws.row_c, [&](uint64_t) { return ws.row_t.data(); },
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
