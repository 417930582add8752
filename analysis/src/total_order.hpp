// IEEE 754 totalOrder keys and the stable key sort that every sort meeting
// NaN uses: floats are never compared by a floating comparator there (NaN
// breaks its ordering), only their integer keys.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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

namespace detail {

// Stable for equal keys (only strictly greater keys move).
inline void insertion_sort_by_key(KeyedIndex* a, size_t n) {
    for (size_t i = 1; i < n; ++i) {
        const KeyedIndex r = a[i];
        size_t j = i;
        while (j > 0 && a[j - 1].key > r.key) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = r;
    }
}

// Digit width for a run of n records: wide digits only where they pay for
// their counting table.
inline int digit_bits(size_t n) { return n > (size_t{1} << 16) ? 11 : n > 1024 ? 8 : 5; }

// The shift of the digit that starts at the highest bit in which keys differ.
inline int digit_shift(uint64_t diff, int bits) {
    const int high = 63 - __builtin_clzll(diff);
    return high >= bits - 1 ? high - (bits - 1) : 0;
}

constexpr size_t kMaxBuckets = 2048;

// Stable most-significant-digit radix sort of a[0..n) by key: each level
// distributes by the digit below the bits all keys of the run share (a
// stable counting scatter through tmp, which holds at least n records), then
// sorts every bucket the same way; short runs take an insertion sort.
inline void msd_sort(KeyedIndex* a, KeyedIndex* tmp, size_t n) {
    if (n <= 32) {
        insertion_sort_by_key(a, n);
        return;
    }
    uint64_t diff = 0;
    const uint64_t k0 = a[0].key;
    for (size_t i = 1; i < n; ++i) diff |= a[i].key ^ k0;
    if (diff == 0) return;
    const int bits = digit_bits(n), shift = digit_shift(diff, bits);
    const size_t nb = size_t{1} << bits, mask = nb - 1;
    size_t count[kMaxBuckets + 1];
    std::fill_n(count, nb + 1, size_t{0});
    for (size_t i = 0; i < n; ++i) ++count[((a[i].key >> shift) & mask) + 1];
    for (size_t b = 0; b < nb; ++b) count[b + 1] += count[b];
    size_t pos[kMaxBuckets];
    std::copy_n(count, nb, pos);
    for (size_t i = 0; i < n; ++i) tmp[pos[(a[i].key >> shift) & mask]++] = a[i];
    std::memcpy(a, tmp, n * sizeof(KeyedIndex));
    if (shift == 0) return;
    for (size_t b = 0; b < nb; ++b)
        if (count[b + 1] - count[b] > 1) msd_sort(a + count[b], tmp, count[b + 1] - count[b]);
}

}  // namespace detail

// Records sorted by key, equal keys in ascending position order.
class Order {
public:
    Order() = default;
    explicit Order(size_t n) : recs_(n == 0 ? nullptr : new KeyedIndex[n]), n_(n) {}
    const KeyedIndex& operator[](size_t i) const { return recs_[i]; }
    KeyedIndex* data() const { return recs_.get(); }
    size_t size() const { return n_; }

private:
    std::unique_ptr<KeyedIndex[]> recs_;
    size_t n_ = 0;
};

// Positions 0..n-1 (index) with their unsigned keys (key), stably sorted by
// key. The first level scatters straight from key_of; the scratch for the
// deeper levels is only as large as the largest first-level bucket.
template <class KeyOf>
Order stable_order(size_t n, const KeyOf& key_of, const auto& index_of) {
    Order out(n);
    if (n == 0) return out;
    KeyedIndex* a = out.data();
    uint64_t diff = 0;
    const uint64_t k0 = static_cast<uint64_t>(key_of(0));
    for (size_t i = 1; i < n; ++i) diff |= static_cast<uint64_t>(key_of(i)) ^ k0;
    const int bits = 11;
    const int shift = diff == 0 ? 0 : detail::digit_shift(diff, bits);
    const size_t nb = size_t{1} << bits, mask = nb - 1;
    std::vector<size_t> count(nb + 1, 0);
    for (size_t i = 0; i < n; ++i) ++count[((static_cast<uint64_t>(key_of(i)) >> shift) & mask) + 1];
    for (size_t b = 0; b < nb; ++b) count[b + 1] += count[b];
    std::vector<size_t> pos(count.begin(), count.end() - 1);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = static_cast<uint64_t>(key_of(i));
        a[pos[(k >> shift) & mask]++] = KeyedIndex{k, static_cast<uint64_t>(index_of(i))};
    }
    if (diff == 0 || shift == 0) return out;
    size_t largest = 0;
    for (size_t b = 0; b < nb; ++b) largest = std::max(largest, count[b + 1] - count[b]);
    std::unique_ptr<KeyedIndex[]> tmp(new KeyedIndex[largest]);
    for (size_t b = 0; b < nb; ++b)
        if (count[b + 1] - count[b] > 1) detail::msd_sort(a + count[b], tmp.get(), count[b + 1] - count[b]);
    return out;
}
template <class KeyOf>
Order stable_order(size_t n, const KeyOf& key_of) {
    return stable_order(n, key_of, [](size_t i) { return i; });
}

// Sorts records stably by key.
inline void stable_sort_by_key(std::vector<KeyedIndex>& recs) {
    if (recs.size() <= 32) {
        detail::insertion_sort_by_key(recs.data(), recs.size());
        return;
    }
    std::unique_ptr<KeyedIndex[]> tmp(new KeyedIndex[recs.size()]);
    detail::msd_sort(recs.data(), tmp.get(), recs.size());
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
