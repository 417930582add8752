// Strided n-d views over borrowed array memory. Cores take these (or spans)
// and know nothing of Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "errors.hpp"

namespace bind {

// An element of a NumPy bool array. NumPy counts any non-zero byte as True and
// a bool array can hold any byte (a view of uint8 data, a copy of one), while a
// C++ bool holding 2 is undefined behaviour. Bool arrays are therefore viewed
// as these: a read loads the byte and compares it with zero, a write stores 0
// or 1.
struct NpBool {
    uint8_t byte;
    constexpr operator bool() const { return byte != 0; }
    constexpr NpBool& operator=(bool v) {
        byte = v ? 1 : 0;
        return *this;
    }
};
static_assert(sizeof(NpBool) == 1 && alignof(NpBool) == 1 && std::is_trivially_copyable_v<NpBool>);

template <class T, int N>
struct View {
    static_assert(N >= 1 && N <= 5, "views cover 1-D to 5-D arrays");
    T* data = nullptr;
    std::array<int64_t, N> shape{};
    std::array<int64_t, N> strides{};  // in elements, any sign
    bool c_contiguous = true;
    bool f_contiguous = true;
    bool aligned = true;

    int64_t size() const {
        int64_t n = 1;
        for (int64_t s : shape) n *= s;
        return n;
    }
    bool empty() const { return size() == 0; }
    int64_t len() const { return shape[0]; }

    template <class... I>
    T& operator()(I... idx) const {
        static_assert(sizeof...(I) == N);
        const int64_t ix[N] = {static_cast<int64_t>(idx)...};
        int64_t off = 0;
        for (int d = 0; d < N; ++d) off += ix[d] * strides[d];
        return data[off];
    }

    // Bounds-checked access: a breach is an internal fault, never a wild read.
    template <class... I>
    T& at(I... idx) const {
        static_assert(sizeof...(I) == N);
        const int64_t ix[N] = {static_cast<int64_t>(idx)...};
        for (int d = 0; d < N; ++d) check_index(static_cast<uint64_t>(ix[d]), static_cast<uint64_t>(shape[d]));
        return (*this)(idx...);
    }

    // 1-D element access (unchecked / checked).
    T& operator[](int64_t i) const
        requires(N == 1)
    {
        return data[i * strides[0]];
    }

    bool is_contiguous() const { return empty() || (aligned && data != nullptr && (c_contiguous || f_contiguous)); }

    // The elements as one flat run in memory order; raises TypeError when the
    // array is neither C- nor F-contiguous and aligned (empty arrays always pass).
    std::span<T> span() const {
        if (empty()) return {};
        if (!is_contiguous()) throw Error(ErrorKind::Type, kNotContiguous);
        return std::span<T>(data, static_cast<size_t>(size()));
    }

    // Row r of a 2-D view as a 1-D view.
    View<T, 1> row(int64_t r) const
        requires(N == 2)
    {
        View<T, 1> v;
        v.data = data + r * strides[0];
        v.shape = {shape[1]};
        v.strides = {strides[1]};
        v.c_contiguous = v.f_contiguous = (shape[1] <= 1 || strides[1] == 1);
        v.aligned = aligned;
        return v;
    }

    operator View<const T, N>() const
        requires(!std::is_const_v<T>)
    {
        return View<const T, N>{data, shape, strides, c_contiguous, f_contiguous, aligned};
    }
};

template <class T>
using View1 = View<T, 1>;
template <class T>
using View2 = View<T, 2>;

// A 1-D view over a contiguous span (for cores called with native buffers).
template <class T>
View<T, 1> view_of(std::span<T> s) {
    View<T, 1> v;
    v.data = s.data();
    v.shape = {static_cast<int64_t>(s.size())};
    v.strides = {1};
    return v;
}

}  // namespace bind
