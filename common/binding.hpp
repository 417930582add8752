// The binding layer between the interpreter and the cores, shared by both
// extension modules.
//
// A wrapper reads like its text signature:
//
//     PyObject* create_psm_output(bind::Args& a) {
//         auto n = a.u64("n_candidates");
//         ...
//         return result;               // new reference
//     }
//     m.def<create_psm_output>(create_psm_output_doc);
//
// The docstring's first line ("name(a, b=1)\n--\n\n") declares the parameter
// names, how many are required and the defaults; `Args` binds positional and
// keyword arguments against it with the interpreter's messages, converts each
// argument on request (in parameter order), adds the "while processing '<name>'"
// note on a conversion failure, and holds the call's array borrows until the
// wrapper returns.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "errors.hpp"
#include "views.hpp"

namespace bind {

// ---------------------------------------------------------------------------
// Owned references

class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    PyObject* new_ref() const {
        Py_XINCREF(p_);
        return p_;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// An interpreter call that returned NULL / -1: raise what it set (SystemError
// when it set nothing).
[[noreturn]] void throw_python_error();
inline PyObject* check(PyObject* p) {
    if (p == nullptr) throw_python_error();
    return p;
}
inline int check(int rc) {
    if (rc < 0) throw_python_error();
    return rc;
}
// A call that cannot fail in practice (str or tuple from native data): a
// failure is printed as unraisable and becomes an internal fault.
PyObject* expect(PyObject* p);

// The "'<type>' object is not an instance of '<target>'" refusal.
[[noreturn]] void not_an_instance(PyObject* obj, const char* target);
std::string type_qualname(PyObject* obj);

// ---------------------------------------------------------------------------
// Entry guard

// Sets the Python error for the C++ exception being handled.
void set_error_from_current_exception() noexcept;
// The module's PanicException class (created once per process).
PyObject* panic_exception_type();

template <class F>
PyObject* guard(F&& body) noexcept {
    try {
        PyObject* r = body();
        if (r == nullptr && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return r;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Runs f with the interpreter lock released; the lock is taken back before
// any exception leaves (so the guard can raise it).
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};
template <class F>
decltype(auto) without_gil(F&& f) {
    GilRelease release;
    return f();
}
// The same when the work (elements the kernel may touch) is worth the hand-over
// of the lock, which costs about as much as a small call itself; below that,
// f runs with the lock held.
inline constexpr uint64_t kGilReleaseWork = 4096;
template <class F>
decltype(auto) without_gil_for(uint64_t work, F&& f) {
    if (work < kGilReleaseWork) return f();
    GilRelease release;
    return f();
}

// One-time initialisation that is safe against racing threads; a thread that
// waits for another's initialisation releases the interpreter lock meanwhile.
// A failed initialisation leaves the cell empty, so the next call tries again.
class OnceCell {
public:
    void run(const std::function<void()>& init);
    bool done() const { return state_.load(std::memory_order_acquire) == 2; }

private:
    std::atomic<int> state_{0};  // 0 empty, 1 running, 2 done
    std::atomic<unsigned long> owner_{0};
};

// ---------------------------------------------------------------------------
// Dtypes and arrays

enum class DType { Bool, I8, U8, I16, U16, I32, U32, I64, U64, F32, F64, C64 };

template <class T>
constexpr DType dtype_of() {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, NpBool>) return DType::Bool;
    else if constexpr (std::is_same_v<U, int8_t>) return DType::I8;
    else if constexpr (std::is_same_v<U, uint8_t>) return DType::U8;
    else if constexpr (std::is_same_v<U, int16_t>) return DType::I16;
    else if constexpr (std::is_same_v<U, uint16_t>) return DType::U16;
    else if constexpr (std::is_same_v<U, int32_t>) return DType::I32;
    else if constexpr (std::is_same_v<U, uint32_t>) return DType::U32;
    else if constexpr (std::is_same_v<U, int64_t>) return DType::I64;
    else if constexpr (std::is_same_v<U, uint64_t>) return DType::U64;
    else if constexpr (std::is_same_v<U, float>) return DType::F32;
    else if constexpr (std::is_same_v<U, double>) return DType::F64;
    else if constexpr (std::is_same_v<U, std::complex<float>>) return DType::C64;
    else static_assert(sizeof(U) == 0, "unsupported element type");
}

// Layout of an array argument, read off the NumPy object.
struct ArrayInfo {
    static constexpr int kMaxDims = 8;  // arguments have at most 5 dimensions
    PyObject* obj = nullptr;  // the ndarray (borrowed reference)
    char* data = nullptr;
    int ndim = 0;
    int64_t shape[kMaxDims];
    int64_t strides[kMaxDims];  // bytes
    int64_t itemsize = 0;
    bool c_contiguous = false, f_contiguous = false, aligned = false, writeable = false;
    int64_t size() const;
};

// Loads the NumPy C API table on first use (panics "Failed to access NumPy
// array API capsule ..." when it cannot).
void ensure_numpy();
// Checks that obj is an ndarray of the dtype and number of dimensions
// (ndim < 0: any) and describes it; TypeError otherwise.
ArrayInfo array_info(PyObject* obj, DType dtype, int ndim);
// Same, accepting any dtype (used for the float32-or-float64 arguments).
bool is_array_of(PyObject* obj, DType dtype, int ndim);

template <class T, int N>
View<T, N> make_view(const ArrayInfo& info) {
    static_assert(!std::is_same_v<std::remove_const_t<T>, bool>, "view bool arrays as bind::NpBool");
    View<T, N> v;
    v.data = reinterpret_cast<T*>(info.data);
    bool strides_ok = true;
    for (int d = 0; d < N; ++d) {
        v.shape[d] = info.shape[d];
        if (info.strides[d] % static_cast<int64_t>(sizeof(T)) != 0) strides_ok = false;
        v.strides[d] = info.strides[d] / static_cast<int64_t>(sizeof(T));
    }
    v.c_contiguous = info.c_contiguous;
    v.f_contiguous = info.f_contiguous;
    v.aligned = info.aligned && strides_ok;
    // Element strides cannot describe a misaligned layout: refuse it rather
    // than read the wrong bytes.
    if (!strides_ok && info.size() > 1) type_error(kNotContiguous);
    return v;
}

// A dynamically-shaped view (for arguments whose number of dimensions is free).
template <class T>
struct DynView {
    T* data = nullptr;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;  // elements
    bool c_contiguous = false, f_contiguous = false, aligned = false;
    int64_t size() const {
        int64_t n = 1;
        for (auto s : shape) n *= s;
        return n;
    }
    std::span<T> span() const {
        if (size() == 0) return {};
        if (!(aligned && data && (c_contiguous || f_contiguous))) type_error(kNotContiguous);
        return std::span<T>(data, static_cast<size_t>(size()));
    }
};

// Where BorrowSet::borrow_cells puts the elements of each cell, in cell order:
// data (null when empty) and element count.
struct CellSink {
    void* out;
    void (*put)(void* out, const void* data, size_t size);
};

struct BorrowKey;

// Borrows registered in the shared borrow table, released when the set goes
// away. The shared ones form one batch of compact records; the exclusive ones
// are entries of their own. Needs the interpreter lock throughout.
class BorrowSet {
public:
    BorrowSet() = default;
    ~BorrowSet();
    BorrowSet(const BorrowSet&) = delete;
    BorrowSet& operator=(const BorrowSet&) = delete;
    // Checks the array and registers a shared (or, writable, an exclusive)
    // borrow; a conflict or a non-writeable array is an internal fault.
    ArrayInfo borrow(PyObject* arr, DType dtype, int ndim, bool writable);
    // The same for an array already checked and described.
    void add(const ArrayInfo& info, bool writable);
    // Shared borrows of many 1-D arrays of one dtype (the cells of a ragged
    // column), checked in order as `borrow` would and registered as one batch
    // of a few bytes per array. The sink receives each cell's elements; returns
    // whether every cell is readable as one slice (empty, or aligned and
    // contiguous), which the caller enforces when it takes the slices.
    bool borrow_cells(std::span<const Ref> cells, DType dtype, const CellSink& sink);

private:
    struct Entry {
        void* handle;
        uintptr_t owner, lo, hi;
        bool exclusive;
    };
    void push(const Entry& e);
    void add_shared(const BorrowKey* keys, size_t n);
    void release(const Entry& e) noexcept;
    void* batch_ = nullptr;  // the shared borrows, opened on the first
    // Most calls borrow a handful of arrays: keep them off the heap.
    static constexpr size_t kInline = 12;
    Entry inline_[kInline];
    size_t n_inline_ = 0;
    std::vector<Entry> spill_;
};

// A 1-D float array that may be float32 or float64.
using FloatView1 = std::variant<View<const float, 1>, View<const double, 1>>;

// ---------------------------------------------------------------------------
// Function descriptions and argument binding

struct Signature {
    std::string name;     // "create_psm_output", or "__new__" for a constructor
    std::string display;  // "create_psm_output()" / "CandidateBatch.__new__()"
    std::vector<std::string> params;
    size_t required = 0;
    std::vector<PyObject*> defaults;  // per parameter, nullptr when required (kept for the process)
    // Per parameter, the name literal a wrapper last asked for it by: a pointer
    // match skips the string comparison on later calls (interpreter lock held).
    mutable std::vector<const char*> asked_as;
    bool parsed = false;

    // Parses the text-signature line that opens doc: "name(a, b=1)\n--\n\n".
    // For a constructor, cls is the class name and the signature is the class's.
    void parse(const char* doc, const char* cls = nullptr, bool constructor = false);
    int index_of(const char* param) const;
};

class ClassBase;

class Args {
public:
    Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    Args(const Signature& sig, PyObject* tuple, PyObject* kwargs);
    ~Args();
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    // The bound object, or the parameter's default (borrowed reference).
    PyObject* object(const char* name);
    bool is_none(const char* name) { return object(name) == Py_None; }

    uint64_t u64(const char* name);
    int64_t i64(const char* name);
    uint32_t u32(const char* name);
    int32_t i32(const char* name);
    uint16_t u16(const char* name);
    uint8_t u8(const char* name);
    double f64(const char* name);
    float f32(const char* name) { return static_cast<float>(f64(name)); }
    bool boolean(const char* name);
    std::string str(const char* name);
    std::string_view bytes(const char* name);  // the object's own buffer
    std::vector<std::string> str_list(const char* name);
    std::optional<uint64_t> opt_u64(const char* name);
    std::optional<int64_t> opt_i64(const char* name);
    std::optional<double> opt_f64(const char* name);

    // Arrays: read-only borrow, writable borrow, plain reference.
    template <class T, int N>
    View<const T, N> read(const char* name) {
        return make_view<const T, N>(aligned<T>(borrowed(name, dtype_of<T>(), N, false), false));
    }
    template <class T, int N>
    View<T, N> write(const char* name) {
        return make_view<T, N>(aligned<T>(borrowed(name, dtype_of<T>(), N, true), true));
    }
    template <class T, int N>
    std::optional<View<const T, N>> read_opt(const char* name) {
        if (is_none(name)) return std::nullopt;
        return read<T, N>(name);
    }
    template <class T>
    DynView<const T> read_dyn(const char* name) {
        return to_dyn<const T>(aligned<T>(borrowed(name, dtype_of<T>(), -1, false), false));
    }
    template <class T>
    DynView<T> write_dyn(const char* name) {
        return to_dyn<T>(aligned<T>(borrowed(name, dtype_of<T>(), -1, true), true));
    }
    template <class T, int N>
    Ref ref(const char* name) {
        return plain_ref(name, dtype_of<T>(), N);
    }
    // A sequence (list, tuple, ...) of 1-D arrays held as plain references.
    template <class T>
    std::vector<Ref> ref_seq(const char* name) {
        return plain_ref_seq(name, dtype_of<T>(), 1);
    }
    // A sequence of 1-D arrays, each borrowed read-only.
    template <class T>
    std::vector<View<const T, 1>> read_seq(const char* name) {
        std::vector<View<const T, 1>> out;
        for (const ArrayInfo& info : borrowed_seq(name, dtype_of<T>(), 1))
            out.push_back(make_view<const T, 1>(aligned<T>(info, false)));
        return out;
    }
    // A 1-D float32 or float64 array, any strides, borrowed read-only.
    FloatView1 read_float(const char* name);

    // The cells of a ragged column (1-D arrays of T held by a record), borrowed
    // read-only as one batch; `take()` gives their slices, or the TypeError for
    // a cell that cannot be read as one.
    template <class T>
    struct Cells {
        std::vector<std::span<const T>> spans;
        bool slices = true;
        std::vector<std::span<const T>> take() && {
            if (!slices) type_error(kNotContiguous);
            return std::move(spans);
        }
    };
    template <class T>
    Cells<T> borrow_cells(std::span<const Ref> cells) {
        Cells<T> out;
        out.spans.reserve(cells.size());
        const CellSink sink{&out.spans, [](void* o, const void* data, size_t size) {
                                static_cast<std::vector<std::span<const T>>*>(o)->emplace_back(
                                    static_cast<const T*>(data), size);
                            }};
        out.slices = borrows_.borrow_cells(cells, dtype_of<T>(), sink);
        return out;
    }

    // An instance of a system class, held under a shared borrow for the call.
    template <class S>
    S& instance(const char* name, ClassBase& cls);

    // Registers an extra read-only / writable borrow of an array held by a
    // record (the record's columns are plain references).
    ArrayInfo borrow_array(PyObject* arr, DType dtype, int ndim, bool writable);
    template <class T, int N>
    View<const T, N> borrow_read(PyObject* arr) {
        return make_view<const T, N>(aligned<T>(borrow_array(arr, dtype_of<T>(), N, false), false));
    }
    template <class T, int N>
    View<T, N> borrow_write(PyObject* arr) {
        return make_view<T, N>(aligned<T>(borrow_array(arr, dtype_of<T>(), N, true), true));
    }

    // An array whose data pointer or strides are off its element alignment
    // cannot be read through typed references: it is described instead by one
    // aligned, packed copy (in the array's own memory order), which a writable
    // borrow writes back when the call ends. Aligned arrays pass unchanged.
    // The copy keeps the array's contiguity and alignment flags, so arguments
    // that must be contiguous and aligned are still refused.
    template <class T>
    const ArrayInfo& aligned(const ArrayInfo& info, bool writable) {
        // Aligned and contiguous: the common case, element strides throughout.
        if (info.aligned && (info.c_contiguous || info.f_contiguous) && info.itemsize == sizeof(T)) return info;
        uintptr_t off = reinterpret_cast<uintptr_t>(info.data) % alignof(T);
        for (int d = 0; d < info.ndim; ++d)
            if (info.shape[d] > 1) off |= static_cast<uintptr_t>(info.strides[d] % static_cast<int64_t>(sizeof(T)));
        if (off == 0 || info.size() == 0) return info;
        return aligned_copy(info, writable);
    }
    const ArrayInfo& aligned_copy(const ArrayInfo& info, bool writable);

    const Signature& signature() const { return sig_; }

private:
    template <class T>
    static DynView<T> to_dyn(const ArrayInfo& info) {
        static_assert(!std::is_same_v<std::remove_const_t<T>, bool>, "view bool arrays as bind::NpBool");
        DynView<T> v;
        v.data = reinterpret_cast<T*>(info.data);
        bool ok = true;
        for (int d = 0; d < info.ndim; ++d) {
            v.shape.push_back(info.shape[d]);
            if (info.strides[d] % static_cast<int64_t>(sizeof(T)) != 0) ok = false;
            v.strides.push_back(info.strides[d] / static_cast<int64_t>(sizeof(T)));
        }
        v.c_contiguous = info.c_contiguous;
        v.f_contiguous = info.f_contiguous;
        v.aligned = info.aligned && ok;
        if (!ok && info.size() > 1) type_error(kNotContiguous);
        return v;
    }
    void bind_vector(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    int slot(const char* name);
    int next_slot_ = 0;  // conversions usually come in parameter order
    // Runs a conversion; a failure gets the note naming the parameter.
    template <class F>
    auto convert(const char* name, F&& f) -> decltype(f(static_cast<PyObject*>(nullptr)));
    ArrayInfo borrowed(const char* name, DType dtype, int ndim, bool writable);
    std::vector<ArrayInfo> borrowed_seq(const char* name, DType dtype, int ndim);
    Ref plain_ref(const char* name, DType dtype, int ndim);
    std::vector<Ref> plain_ref_seq(const char* name, DType dtype, int ndim);
    void add_note(const char* name) noexcept;
    void borrow_instance(PyObject* obj);

    const Signature& sig_;
    static constexpr int kMaxParams = 40;
    PyObject* slots_[kMaxParams];
    std::vector<PyObject*> instances_;
    BorrowSet borrows_;
    struct Staged {
        ArrayInfo source, copy;
        bool write_back;
    };
    std::vector<Staged> staged_;  // freed (and written back) before the borrows end
};

// Attaches "while processing '<name>'" to the pending Python error.
void add_processing_note(const char* name) noexcept;

template <class F>
auto Args::convert(const char* name, F&& f) -> decltype(f(static_cast<PyObject*>(nullptr))) {
    PyObject* obj = object(name);
    try {
        return f(obj);
    } catch (const Panic&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        add_note(name);
        throw PyErrorSet();
    }
}

// ---------------------------------------------------------------------------
// Results

// Wraps a native buffer as a new writeable ndarray whose base is a holder that
// calls release(owner) when the array dies. strides are in bytes (nullptr: C order).
PyObject* wrap_buffer(DType dtype, void* data, int nd, const int64_t* shape, const int64_t* strides, void* owner,
                      void (*release)(void*));

namespace detail {
// Room in the holder for the object that owns an array's memory (a vector, a
// pointer), so a result costs no allocation beyond its data and the array.
inline constexpr size_t kHolderStorage = 32;
// A new holder whose owner lives in its own storage (*storage); release(storage)
// runs when the holder dies and must be safe from the moment the owner is
// constructed there.
PyObject* new_holder(void** storage, void (*release)(void*));
// A new writeable array over data whose base is holder (stolen, also on failure).
PyObject* array_over(DType dtype, void* data, int nd, const int64_t* shape, const int64_t* strides,
                     PyObject* holder);

// The array's shape: the given one, or the element count as a 1-D shape.
inline int shape_of(std::initializer_list<int64_t> shape, int64_t count, int64_t* dims) {
    if (shape.size() == 0) {
        dims[0] = count;
        return 1;
    }
    if (shape.size() > 32) panic("too many dimensions");
    int nd = 0;
    for (int64_t s : shape) dims[nd++] = s;
    return nd;
}

// A new C-order array whose holder keeps the vector in place.
template <class T>
PyObject* adopt_vector(std::vector<T>&& values, int nd, const int64_t* dims) {
    using V = std::vector<T>;
    static_assert(sizeof(V) <= kHolderStorage && alignof(V) <= 16);
    void* storage;
    PyObject* holder = new_holder(&storage, [](void* p) { static_cast<V*>(p)->~V(); });
    V* v = new (storage) V(std::move(values));  // a move keeps the data where it is
    return array_over(dtype_of<T>(), v->empty() ? nullptr : v->data(), nd, dims, nullptr, holder);
}
}  // namespace detail

// A new C-order array that takes over a vector (1-D: shape defaults to its length).
template <class T>
PyObject* to_array(std::vector<T>&& values, std::initializer_list<int64_t> shape = {}) {
    int64_t dims[32];
    const int nd = detail::shape_of(shape, static_cast<int64_t>(values.size()), dims);
    return detail::adopt_vector(std::move(values), nd, dims);
}
template <class T>
PyObject* to_array(std::vector<T>&& values, const std::vector<int64_t>& shape) {
    return detail::adopt_vector(std::move(values), static_cast<int>(shape.size()), shape.data());
}

// A zero-filled native buffer of trivially copyable elements, for results and
// scratch. It comes from calloc: untouched pages stay unbacked, and a size that
// cannot be had throws std::bad_alloc (MemoryError at the boundary) rather than
// aborting; a byte size past 2^63 is the "capacity overflow" fault.
template <class T>
class Buffer {
public:
    static_assert(std::is_trivially_copyable_v<T>);
    Buffer() = default;
    explicit Buffer(uint64_t n) : n_(n) {
        if (n == 0) return;
        checked_bytes(n, sizeof(T));
        p_ = static_cast<T*>(std::calloc(static_cast<size_t>(n), sizeof(T)));
        if (p_ == nullptr) throw std::bad_alloc();
    }
    Buffer(Buffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Buffer& operator=(Buffer&& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { std::free(p_); }

    T* data() const { return p_; }
    uint64_t size() const { return n_; }
    T& operator[](uint64_t i) const { return p_[i]; }
    T* begin() const { return p_; }
    T* end() const { return p_ + n_; }
    // Hands the memory (to be freed with std::free) over.
    T* release() {
        n_ = 0;
        return std::exchange(p_, nullptr);
    }

private:
    T* p_ = nullptr;
    uint64_t n_ = 0;
};

// A new C-order array that takes over a buffer (1-D: shape defaults to its length).
template <class T>
PyObject* to_array(Buffer<T>&& buf, std::initializer_list<int64_t> shape = {}) {
    int64_t dims[32];
    const int nd = detail::shape_of(shape, static_cast<int64_t>(buf.size()), dims);
    void* storage;
    PyObject* holder = detail::new_holder(&storage, [](void* p) { std::free(*static_cast<void**>(p)); });
    T* p = buf.release();  // the holder owns it from here, also on failure
    *static_cast<void**>(storage) = p;
    return detail::array_over(dtype_of<T>(), p, nd, dims, nullptr, holder);
}

// A new zero-filled C-order array (the element count is a checked product;
// "capacity overflow" when its byte size does not fit a signed 64-bit size).
PyObject* zeros(DType dtype, std::initializer_list<int64_t> shape);
// A new C-order array with every byte set to `byte`.
PyObject* filled_bytes(DType dtype, std::initializer_list<int64_t> shape, unsigned char byte);

PyObject* to_py(int64_t v);
PyObject* to_py(uint64_t v);
PyObject* to_py(double v);
inline PyObject* to_py(float v) { return to_py(static_cast<double>(v)); }
inline PyObject* to_py(int32_t v) { return to_py(static_cast<int64_t>(v)); }
inline PyObject* to_py(uint32_t v) { return to_py(static_cast<uint64_t>(v)); }
PyObject* py_bool(bool v);
PyObject* none();
PyObject* to_py(std::string_view s);
// A new tuple that steals the given new references.
PyObject* tuple(std::initializer_list<PyObject*> items);
PyObject* tuple(std::vector<PyObject*>&& items);
PyObject* list(std::vector<PyObject*>&& items);

// ---------------------------------------------------------------------------
// Classes

struct InstanceHeader {
    PyObject_HEAD
    Py_ssize_t borrow;  // -1 exclusive, n >= 0 shared borrows
};

// Shared or exclusive borrow of an instance for one call.
class InstanceBorrow {
public:
    InstanceBorrow(PyObject* self, bool exclusive);
    ~InstanceBorrow();
    InstanceBorrow(const InstanceBorrow&) = delete;
    InstanceBorrow& operator=(const InstanceBorrow&) = delete;

private:
    InstanceHeader* h_;
    bool exclusive_;
};

class ClassBase {
public:
    ClassBase(const char* name, const char* module, const char* doc) : name_(name), module_(module), doc_(doc) {}
    virtual ~ClassBase() = default;
    // The class's type object, built on first use and kept for the process.
    PyTypeObject* type();
    const char* name() const { return name_; }
    bool has_instance(PyObject* o) { return Py_TYPE(o) == type(); }

protected:
    static size_t state_offset() {
        constexpr size_t a = alignof(std::max_align_t);
        return (sizeof(InstanceHeader) + a - 1) / a * a;
    }
    static void* state_ptr(PyObject* self) { return reinterpret_cast<char*>(self) + state_offset(); }
    // Allocates an instance; the caller placement-constructs the state.
    PyObject* alloc_instance();
    static void free_instance(PyObject* self);

    virtual size_t state_size() const = 0;
    virtual destructor dealloc_fn() const = 0;

    const char* name_;
    const char* module_;
    const char* doc_;
    std::deque<std::function<PyObject*(void*)>> getter_fns_;
    std::vector<PyGetSetDef> getset_;
    std::vector<PyMethodDef> methods_;
    newfunc ctor_ = nullptr;
    PyTypeObject* type_ = nullptr;
    OnceCell once_;
    std::string qualified_;

    static PyObject* getter_trampoline(PyObject* self, void* closure);
};

template <class S>
class Class : public ClassBase {
public:
    // setup declares the getters, methods and constructor, once.
    template <class Setup>
    Class(const char* name, const char* module, const char* doc, Setup&& setup) : ClassBase(name, module, doc) {
        setup(*this);
    }
    Class(const Class&) = delete;
    Class& operator=(const Class&) = delete;

    static S& state(PyObject* self) { return *static_cast<S*>(state_ptr(self)); }

    // A read-only attribute.
    Class& getter(const char* name, std::function<PyObject*(S&)> get) {
        getter_fns_.emplace_back([get = std::move(get)](void* st) { return get(*static_cast<S*>(st)); });
        getset_.push_back(PyGetSetDef{name, getter_trampoline, nullptr, nullptr, &getter_fns_.back()});
        return *this;
    }

    // A fast-call method; the docstring's first line declares its parameters.
    template <PyObject* (*M)(S&, Args&), bool Exclusive = false>
    Class& method(const char* doc) {
        MethodEntry<M, Exclusive>::sig.parse(doc, name_);
        methods_.push_back(PyMethodDef{MethodEntry<M, Exclusive>::sig.name.c_str(),
                                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(
                                           &MethodEntry<M, Exclusive>::call)),
                                       METH_FASTCALL | METH_KEYWORDS, doc});
        return *this;
    }

    // The constructor; the class docstring's first line declares its parameters.
    template <S (*C)(Args&)>
    Class& constructor() {
        ctor_sig_.parse(doc_, name_, true);
        ctor_ = [](PyTypeObject* tp, PyObject* args, PyObject* kwargs) -> PyObject* {
            (void)tp;
            Class& self = *instance_of_ctor<C>;
            return guard([&]() -> PyObject* {
                Args a(self.ctor_sig_, args, kwargs);
                return self.create(C(a));
            });
        };
        instance_of_ctor<C> = this;
        return *this;
    }

    // A new instance holding the given state.
    PyObject* create(S&& st) {
        PyObject* obj = alloc_instance();
        new (state_ptr(obj)) S(std::move(st));
        return obj;
    }

private:
    template <S (*C)(Args&)>
    static inline Class* instance_of_ctor = nullptr;

    template <PyObject* (*M)(S&, Args&), bool Exclusive>
    struct MethodEntry {
        static inline Signature sig;
        static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
            return guard([&]() -> PyObject* {
                Args a(sig, args, nargs, kwnames);  // binding errors come before a borrow conflict
                InstanceBorrow b(self, Exclusive);
                return M(state(self), a);
            });
        }
    };

    size_t state_size() const override { return sizeof(S); }
    destructor dealloc_fn() const override {
        return [](PyObject* self) {
            state(self).~S();
            free_instance(self);
        };
    }

    Signature ctor_sig_;
};

template <class S>
S& Args::instance(const char* name, ClassBase& cls) {
    PyObject* obj = convert(name, [&](PyObject* o) -> PyObject* {
        if (!cls.has_instance(o)) not_an_instance(o, cls.name());
        return o;
    });
    borrow_instance(obj);
    return Class<S>::state(obj);
}

// ---------------------------------------------------------------------------
// Modules

class Module {
public:
    explicit Module(PyObject* m) : m_(m) {}
    PyObject* get() const { return m_; }

    // Appends name to the module's __all__, then sets the attribute (steals value).
    void add(const char* name, PyObject* value);

    template <PyObject* (*F)(Args&)>
    void def(const char* doc) {
        using E = FunctionEntry<F>;
        if (!E::sig.parsed) {
            E::sig.parse(doc);
            E::method = PyMethodDef{E::sig.name.c_str(),
                                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&E::call)),
                                    METH_FASTCALL | METH_KEYWORDS, doc};
        }
        add_function(&E::method);
    }

    void add_class(ClassBase& cls);

private:
    template <PyObject* (*F)(Args&)>
    struct FunctionEntry {
        static inline Signature sig;
        static inline PyMethodDef method;
        static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
            return guard([&]() -> PyObject* {
                Args a(sig, args, nargs, kwnames);
                return F(a);
            });
        }
    };
    void add_function(PyMethodDef* def);
    PyObject* m_;
};

using InitFn = void (*)(Module&);

// Creates a submodule under its short name, runs its registration step, names
// it, attaches it to the parent and (analysis module only) enters it in
// sys.modules.
void add_submodule(Module& parent, const char* short_name, const char* qualified, InitFn init);
// The same, with the qualified name "<module prefix>.<short name>".
void add_named_submodule(Module& parent, const char* short_name, InitFn init);

// The module execution step: checks the module object, then runs body.
int exec_module(PyObject* module, void (*body)(Module&)) noexcept;

}  // namespace bind
