// Error vocabulary shared by every core and wrapper.
//
// Cores throw `Panic` for internal faults (an index out of range, a broken
// invariant) and `Error` for validation failures that carry a Python exception
// type. `PyErrorSet` means an interpreter call failed and left its error set.
// The entry guard turns each into the matching Python exception.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace bind {

enum class ErrorKind { Type, Value, Overflow, Index, ZeroDivision, NotImplemented, Runtime, Key, Memory, System };

// A validation failure that becomes a Python exception of the given kind.
struct Error : std::exception {
    ErrorKind kind;
    std::string message;
    Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
    const char* what() const noexcept override { return message.c_str(); }
};

// An internal fault: becomes the module's PanicException.
struct Panic : std::exception {
    std::string message;
    explicit Panic(std::string msg) : message(std::move(msg)) {}
    const char* what() const noexcept override { return message.c_str(); }
};

// The interpreter already holds the error to raise.
struct PyErrorSet : std::exception {
    const char* what() const noexcept override { return "python error set"; }
};

[[noreturn]] inline void panic(std::string msg) { throw Panic(std::move(msg)); }
[[noreturn]] inline void value_error(std::string msg) { throw Error(ErrorKind::Value, std::move(msg)); }
[[noreturn]] inline void type_error(std::string msg) { throw Error(ErrorKind::Type, std::move(msg)); }
[[noreturn]] inline void overflow_error(std::string msg) { throw Error(ErrorKind::Overflow, std::move(msg)); }

template <class... A>
[[noreturn]] void value_error(fmt::format_string<A...> f, A&&... a) {
    throw Error(ErrorKind::Value, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
[[noreturn]] void panic(fmt::format_string<A...> f, A&&... a) {
    throw Panic(fmt::format(f, std::forward<A>(a)...));
}

inline constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// Index check for positions computed from caller data.
[[noreturn]] void index_out_of_range(uint64_t index, uint64_t len);
inline void check_index(uint64_t index, uint64_t len) {
    if (index >= len) index_out_of_range(index, len);
}
// Slice check: [start, end) must lie within [0, len] with start <= end.
void check_range(uint64_t start, uint64_t end, uint64_t len);

// Checked size arithmetic for buffers sized from caller counts.
uint64_t checked_mul(uint64_t a, uint64_t b);  // panics "capacity overflow"
// Element count -> byte size that must fit a signed 64-bit size.
uint64_t checked_bytes(uint64_t count, uint64_t item_size);

// Fault text of an n-d shape whose element count passes the address range.
inline constexpr const char* kShapeOverflow =
    "ndarray: shape too large, the number of elements overflows the address range";
// The element count of an n-d shape of item_size-byte elements, and, when
// `strides` is given, its C-order strides in elements (the product of the
// later lengths, so 0 left of a zero length). The product of the non-zero
// lengths in bytes must fit a signed 64-bit size, for an empty shape too (as
// NumPy requires of every array), so no count or stride can overflow; else
// the shape-overflow fault.
uint64_t checked_shape(const int64_t* shape, int ndim, uint64_t item_size, int64_t* strides = nullptr);

// Saturating float -> integer conversion: NaN gives 0, out-of-range values the nearest limit.
template <class I>
I saturating_cast(double v) {
    static_assert(std::numeric_limits<I>::is_integer);
    if (v != v) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
    if (v <= lo) return std::numeric_limits<I>::min();
    if (v >= hi) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

}  // namespace bind
