// IEEE 754 totalOrder keys and the stable key sort that every sort meeting
// NaN uses: floats are never compared by a floating comparator there (NaN
// breaks its ordering), only their integer keys.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

namespace total_order {

// Signed keys: the bits as a signed integer, every bit but the sign bit
// inverted when negative. Ordering the keys as signed integers is totalOrder
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN); only identical bits tie.
inline int64_t key(double x) {
    int64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}
inline int32_t key(float x) {
    int32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
}

// The same orders as unsigned keys (sign bit flipped), for radix sorting.
inline uint64_t ukey(double x) { return static_cast<uint64_t>(key(x)) ^ (uint64_t{1} << 63); }
inline uint32_t ukey(float x) { return static_cast<uint32_t>(key(x)) ^ (uint32_t{1} << 31); }

// The values back from their unsigned keys.
inline double from_ukey(uint64_t k) {
    const uint64_t s = k ^ (uint64_t{1} << 63);
    const uint64_t b = s ^ (static_cast<uint64_t>(static_cast<int64_t>(s) >> 63) >> 1);
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}
inline float from_ukey(uint32_t k) {
    const uint32_t s = k ^ (uint32_t{1} << 31);
    const uint32_t b = s ^ (static_cast<uint32_t>(static_cast<int32_t>(s) >> 31) >> 1);
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

struct KeyedIndex {
    uint64_t key;
    uint64_t index;
};

// Sorts the records stably by ascending key: least-significant-digit radix
// sort with 11-bit digits, skipping every digit that all keys share (so
// 32-bit keys cost at most three passes). Small inputs take a stable
// insertion-merge sort on the integer keys.
inline void stable_sort_by_key(std::vector<KeyedIndex>& recs) {
    const size_t n = recs.size();
    if (n < 256) {
        std::stable_sort(recs.begin(), recs.end(),
                         [](const KeyedIndex& a, const KeyedIndex& b) { return a.key < b.key; });
        return;
    }
    constexpr int kBits = 11;
    constexpr int kPasses = (64 + kBits - 1) / kBits;
    constexpr size_t kBuckets = size_t{1} << kBits;
    std::vector<size_t> counts(kPasses * kBuckets, 0);
    for (const KeyedIndex& r : recs)
        for (int p = 0; p < kPasses; ++p) ++counts[p * kBuckets + ((r.key >> (p * kBits)) & (kBuckets - 1))];
    std::vector<KeyedIndex> tmp(n);
    KeyedIndex* src = recs.data();
    KeyedIndex* dst = tmp.data();
    for (int p = 0; p < kPasses; ++p) {
        size_t* c = counts.data() + p * kBuckets;
        const uint64_t first = (src[0].key >> (p * kBits)) & (kBuckets - 1);
        if (c[first] == n) continue;  // every key has this digit
        size_t sum = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            const size_t k = c[b];
            c[b] = sum;
            sum += k;
        }
        const int shift = p * kBits;
        for (size_t i = 0; i < n; ++i) {
            const KeyedIndex r = src[i];
            dst[c[(r.key >> shift) & (kBuckets - 1)]++] = r;
        }
        std::swap(src, dst);
    }
    if (src != recs.data()) std::memcpy(recs.data(), src, n * sizeof(KeyedIndex));
}

// Positions 0..n-1 in stable ascending order of the given unsigned keys.
inline std::vector<KeyedIndex> stable_order(size_t n, const auto& key_of) {
    std::vector<KeyedIndex> recs(n);
    for (size_t i = 0; i < n; ++i) recs[i] = KeyedIndex{static_cast<uint64_t>(key_of(i)), i};
    stable_sort_by_key(recs);
    return recs;
}

// Sorts float values ascending in totalOrder (identical bits tie, so no
// stability question arises).
template <class F>
void sort_values(std::span<F> values) {
    using U = std::conditional_t<sizeof(F) == 8, uint64_t, uint32_t>;
    std::vector<U> keys(values.size());
    for (size_t i = 0; i < values.size(); ++i) keys[i] = ukey(values[i]);
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < values.size(); ++i) values[i] = from_ukey(keys[i]);
}

}  // namespace total_order
