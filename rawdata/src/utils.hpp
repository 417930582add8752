// Sorted-search routines shared by the raw-data kernels, plus small helpers
// for sizing and wrapping their results.
//
// Every search of an ascending float sequence in this module returns the
// insertion point NumPy's `searchsorted` gives: "left" for lower bounds and
// nearest lookups, "right" for upper bounds. NaN elements sort after every
// number, and a NaN looked up lands level with them (left) or at the end
// (right). All searches run the same branch-free halving loop, so they probe
// the same elements whatever the data.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "binding.hpp"

namespace rawdata {

// The number of leading elements of s for which pred holds, for a pred that
// holds on a prefix. Reads ceil(log2 n) + 1 elements (none when n = 0).
template <class T, class Pred>
inline uint64_t prefix_length(std::span<const T> s, Pred pred) {
    const uint64_t n = s.size();
    if (n == 0) return 0;
    const T* p = s.data();
    uint64_t base = 0;
    uint64_t size = n;
    while (size > 1) {
        const uint64_t half = size / 2;
        base = pred(p[base + half]) ? base + half : base;
        size -= half;
    }
    return base + (pred(p[base]) ? 1 : 0);
}

// The number of leading non-NaN elements: on a sorted slice, the index of
// the first NaN (NumPy's left insertion point of a NaN).
inline uint64_t nan_insertion_point_f32(std::span<const float> s) {
    return prefix_length(s, [](float x) { return x == x; });
}
inline uint64_t nan_insertion_point_f64(std::span<const double> s) {
    return prefix_length(s, [](double x) { return x == x; });
}
template <class T>
inline uint64_t nan_insertion_point(std::span<const T> s) {
    if constexpr (sizeof(T) == 4) return nan_insertion_point_f32(s);
    else return nan_insertion_point_f64(s);
}

// Left insertion point of v: the leading elements x with x < v, compared in
// type C (the elements are widened exactly when C is wider). A NaN v gives the
// NaN insertion point; the NaN test runs in v's own type.
template <class C, class T, class V>
inline uint64_t left_insertion(std::span<const T> s, V v) {
    if (v != v) return nan_insertion_point(s);
    const C c = static_cast<C>(v);
    return prefix_length(s, [c](T x) { return static_cast<C>(x) < c; });
}

// Right insertion point of v: the leading elements x with x <= v, compared in
// type C. A NaN v gives n without reading anything.
template <class C, class T, class V>
inline uint64_t right_insertion(std::span<const T> s, V v) {
    if (v != v) return s.size();
    const C c = static_cast<C>(v);
    return prefix_length(s, [c](T x) { return static_cast<C>(x) <= c; });
}

// The element count of a rows x cols result of elements of item_size bytes:
// OverflowError when the count or its byte size leaves the signed 64-bit
// range (an allocation that still cannot be made becomes MemoryError).
inline uint64_t checked_cells(uint64_t rows, uint64_t cols, uint64_t item_size) {
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    uint64_t count = 0, bytes = 0, row_bytes = 0, col_bytes = 0;
    // Each dimension must also be a valid array dimension on its own, which
    // matters when the other one is 0.
    if (__builtin_mul_overflow(rows, item_size, &row_bytes) || row_bytes > kMax ||
        __builtin_mul_overflow(cols, item_size, &col_bytes) || col_bytes > kMax ||
        __builtin_mul_overflow(rows, cols, &count) || __builtin_mul_overflow(count, item_size, &bytes) ||
        bytes > kMax)
        bind::overflow_error(fmt::format("result of shape ({}, {}) is too large", rows, cols));
    return count;
}

// The quiet NaN the XIC queries pre-fill their m/z results with.
inline float quiet_nan_f32() {
    const uint32_t bits = 0x7fc00000u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A new 1-D bool array that takes over a byte buffer of 0/1 values.
inline PyObject* to_bool_array(std::vector<uint8_t>&& values) {
    auto* owned = new std::vector<uint8_t>(std::move(values));
    const int64_t len = static_cast<int64_t>(owned->size());
    void* data = owned->empty() ? nullptr : owned->data();
    return bind::wrap_buffer(bind::DType::Bool, data, 1, &len, nullptr, owned,
                             [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
}

}  // namespace rawdata
