// NumPy access: the API table, array arguments, the shared borrow table and
// result arrays around native buffers.
#define BIND_NUMPY_DEFINE_TABLE
#include "numpy_api.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>

namespace bind {

// ---------------------------------------------------------------------------
// The NumPy API table

namespace {

OnceCell g_numpy_once;

int numpy_major() {
    Ref np = Ref::steal(check(PyImport_ImportModule("numpy")));
    Ref ver = Ref::steal(check(PyObject_GetAttrString(np.get(), "__version__")));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(ver.get(), &n);
    if (s == nullptr) throw_python_error();
    return std::atoi(s);
}

const char* multiarray_path() { return numpy_major() >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"; }

// The pending Python error's text, cleared.
std::string take_error_text() {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) return "unknown error";
    std::string out = "unknown error";
    if (PyObject* s = PyObject_Str(exc)) {
        Py_ssize_t n = 0;
        if (const char* u = PyUnicode_AsUTF8AndSize(s, &n)) out.assign(u, static_cast<size_t>(n));
        Py_DECREF(s);
    }
    PyErr_Clear();
    Py_DECREF(exc);
    return out;
}

void load_numpy_table() {
    std::string cause;
    try {
        Ref mod = Ref::steal(check(PyImport_ImportModule(multiarray_path())));
        Ref cap = Ref::steal(check(PyObject_GetAttrString(mod.get(), "_ARRAY_API")));
        if (!PyCapsule_CheckExact(cap.get())) {
            cause = "_ARRAY_API is not PyCapsule object";
        } else {
            void** table = static_cast<void**>(PyCapsule_GetPointer(cap.get(), nullptr));
            if (table == nullptr) throw_python_error();
            // Check against the table before publishing it.
            void** saved = PyArray_API;
            PyArray_API = table;
            unsigned int abi = PyArray_GetNDArrayCVersion();
            unsigned int feature = PyArray_GetNDArrayCFeatureVersion();
            int endian = PyArray_GetEndianness();
            if (abi > static_cast<unsigned int>(NPY_ABI_VERSION)) {
                // A NumPy newer than the headers we were built with; older ones are
                // served (NumPy's own compatibility rule).
                cause = fmt::format("module compiled against ABI version 0x{:x} but this version of numpy is 0x{:x}",
                                    static_cast<unsigned int>(NPY_ABI_VERSION), abi);
            } else if (feature < static_cast<unsigned int>(NPY_FEATURE_VERSION)) {
                cause = fmt::format(
                    "module was compiled against NumPy C-API version 0x{:x} (NumPy 1.15) but the running NumPy has "
                    "C-API version 0x{:x}",
                    static_cast<unsigned int>(NPY_FEATURE_VERSION), feature);
            } else if (endian != NPY_CPU_LITTLE) {
                cause = "module compiled as little endian, but detected different endianness at runtime";
            }
            if (!cause.empty()) {
                PyArray_API = saved;
            } else {
                PyArray_RUNTIME_VERSION = static_cast<int>(feature);
                return;
            }
        }
    } catch (const PyErrorSet&) {
        cause = take_error_text();
    }
    panic("Failed to access NumPy array API capsule: {}", cause);
}

}  // namespace

void ensure_numpy() {
    if (g_numpy_once.done()) return;
    g_numpy_once.run(load_numpy_table);
}

int typenum_of(DType d) {
    switch (d) {
        case DType::Bool: return NPY_BOOL;
        case DType::I8: return NPY_INT8;
        case DType::U8: return NPY_UINT8;
        case DType::I16: return NPY_INT16;
        case DType::U16: return NPY_UINT16;
        case DType::I32: return NPY_INT32;
        case DType::U32: return NPY_UINT32;
        case DType::I64: return NPY_INT64;
        case DType::U64: return NPY_UINT64;
        case DType::F32: return NPY_FLOAT32;
        case DType::F64: return NPY_FLOAT64;
        case DType::C64: return NPY_COMPLEX64;
    }
    return NPY_NOTYPE;
}

namespace {

PyArray_Descr* cached_descr(DType d) {
    static PyArray_Descr* cache[12] = {};
    int i = static_cast<int>(d);
    if (cache[i] == nullptr) cache[i] = PyArray_DescrFromType(typenum_of(d));  // kept for the process
    return cache[i];
}

size_t item_size(DType d) {
    switch (d) {
        case DType::Bool:
        case DType::I8:
        case DType::U8: return 1;
        case DType::I16:
        case DType::U16: return 2;
        case DType::I32:
        case DType::U32:
        case DType::F32: return 4;
        default: return 8;
    }
}

// An exact ndarray of the very dtype object and number of dimensions (ndim < 0:
// any): the common argument, accepted without further checks.
bool is_exact_array(PyObject* obj, PyArray_Descr* want, int ndim) {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    return Py_TYPE(obj) == &PyArray_Type && PyArray_DESCR(arr) == want && (ndim < 0 || PyArray_NDIM(arr) == ndim);
}

bool dtype_matches(PyArrayObject* arr, DType d) {
    PyArray_Descr* have = PyArray_DESCR(arr);
    PyArray_Descr* want = cached_descr(d);
    if (have == want) return true;
    // Same kind, item size and native byte order (int64 is both long and long long).
    return PyArray_EquivTypes(have, want) != 0;
}

ArrayInfo describe(PyObject* obj) {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    ArrayInfo info;
    info.obj = obj;
    info.data = static_cast<char*>(PyArray_DATA(arr));
    info.ndim = PyArray_NDIM(arr);
    if (info.ndim > ArrayInfo::kMaxDims) not_an_instance(obj, "ndarray");
    const npy_intp* dims = PyArray_DIMS(arr);
    const npy_intp* strides = PyArray_STRIDES(arr);
    // A plain element loop: the compiler would otherwise turn this copy of a
    // few words into two string-move instructions, slow to start.
    for (int d = 0; d < info.ndim; ++d) {
        info.shape[d] = dims[d];
        asm volatile("" ::: "memory");  // keeps the loop a loop
        info.strides[d] = strides[d];
    }
    info.itemsize = PyArray_ITEMSIZE(arr);
    int flags = PyArray_FLAGS(arr);
    info.c_contiguous = (flags & NPY_ARRAY_C_CONTIGUOUS) != 0;
    info.f_contiguous = (flags & NPY_ARRAY_F_CONTIGUOUS) != 0;
    info.aligned = (flags & NPY_ARRAY_ALIGNED) != 0;
    info.writeable = (flags & NPY_ARRAY_WRITEABLE) != 0;
    return info;
}

}  // namespace

int64_t ArrayInfo::size() const {
    int64_t n = 1;
    for (int d = 0; d < ndim; ++d) n *= shape[d];
    return n;
}

bool is_array_of(PyObject* obj, DType dtype, int ndim) {
    ensure_numpy();
    if (!PyArray_Check(obj)) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (ndim >= 0 && PyArray_NDIM(arr) != ndim) return false;
    return dtype_matches(arr, dtype);
}

ArrayInfo array_info(PyObject* obj, DType dtype, int ndim) {
    ensure_numpy();
    if (!is_exact_array(obj, cached_descr(dtype), ndim) && !is_array_of(obj, dtype, ndim))
        not_an_instance(obj, "ndarray");
    return describe(obj);
}

// ---------------------------------------------------------------------------
// The shared borrow table
//
// One table per process, published as a capsule on NumPy's multiarray module
// so that both extension modules see the same borrows. Its operations run
// with the interpreter lock held.

struct BorrowKey {
    uintptr_t owner;  // the object that owns the memory
    uintptr_t lo, hi; // byte range [lo, hi)
};

namespace {

// The table's operations; an acquire returns a handle for the release (the
// owner's entry, which stays put while it holds a borrow), or null on a conflict.
// Version 2 adds batches: shared borrows of many arrays registered together.
struct BorrowApi {
    uint64_t version;
    void* table;
    void* (*acquire_shared)(void* table, const BorrowKey* key);
    void* (*acquire_exclusive)(void* table, const BorrowKey* key);
    void (*release_shared)(void* table, void* handle, const BorrowKey* key);
    void (*release_exclusive)(void* table, void* handle, const BorrowKey* key);
    // Version 2: a new empty batch; adding shared borrows to it, which returns
    // how many keys were taken before the first conflict (n: all of them); and
    // the release of the whole batch.
    void* (*open_batch)(void* table);
    size_t (*add_to_batch)(void* table, void* batch, const BorrowKey* keys, size_t n);
    void (*release_batch)(void* table, void* batch);
};

constexpr const char* kBorrowAttr = "_native_array_borrows";
constexpr const char* kBorrowCapsule = "native_array_borrows";
constexpr const char* kConflict = "array is already borrowed: the same memory is passed with a conflicting use";

struct Range {
    uintptr_t lo, hi;
};
struct OwnerBorrows {
    std::vector<Range> shared;
    std::vector<Range> exclusive;
    bool idle() const { return shared.empty() && exclusive.empty(); }
};

bool overlaps(const std::vector<Range>& rs, const BorrowKey* k) {
    for (const Range& r : rs)
        if (r.lo < k->hi && k->lo < r.hi) return true;
    return false;
}

// The shared borrows of one batch. Consecutive ranges of one owner that touch
// or overlap are kept as one run (their union: a range overlaps the union
// exactly when it overlaps one of them), and runs past the first few are
// delta-coded as they come, a few bytes each. An exclusive borrow is checked against the batch by one
// pass over its runs: a handful for a call's own arguments, and the large
// batches (the cells of a record) are taken by calls that borrow nothing for
// writing while they hold them.
class SharedBatch {
public:
    SharedBatch() = default;
    SharedBatch(const SharedBatch&) = delete;
    SharedBatch& operator=(const SharedBatch&) = delete;
    ~SharedBatch() { std::free(code_); }
    void add(const BorrowKey& k) {
        if (open_ && k.owner == run_.owner && k.lo <= run_.hi && run_.lo <= k.hi) {
            run_.lo = std::min(run_.lo, k.lo);
            run_.hi = std::max(run_.hi, k.hi);
            return;
        }
        if (open_) emit(run_);
        run_ = Run{k.owner, k.lo, k.hi};
        open_ = true;
    }
    // Empty again, keeping a modest buffer for the next user.
    void clear() {
        if (capacity_ > kKeep) {
            std::free(code_);
            code_ = nullptr;
            capacity_ = 0;
        }
        used_ = 0;
        n_first_ = 0;
        open_ = false;
        last_owner_ = last_hi_ = 0;
    }
    // Whether a shared borrow of the batch overlaps k.
    bool overlaps(const BorrowKey& k) const {
        const auto hit = [&](const Run& r) { return r.owner == k.owner && r.lo < k.hi && k.lo < r.hi; };
        if (open_ && hit(run_)) return true;
        for (size_t i = 0; i < n_first_; ++i)
            if (hit(first_[i])) return true;
        uintptr_t owner = 0, hi = 0;
        for (const uint8_t* p = code_; p != code_ + used_;) {
            owner += unzigzag(get(p));
            const uintptr_t lo = hi + unzigzag(get(p));
            hi = lo + static_cast<uintptr_t>(get(p));
            if (hit(Run{owner, lo, hi})) return true;
        }
        return false;
    }

private:
    struct Run {
        uintptr_t owner, lo, hi;
    };
    static constexpr size_t kKeep = 1 << 16;  // buffer bytes kept for the next user
    static uint64_t zigzag(uintptr_t delta) {
        const auto d = static_cast<int64_t>(delta);
        return (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63);
    }
    static uintptr_t unzigzag(uint64_t z) { return static_cast<uintptr_t>((z >> 1) ^ (0 - (z & 1))); }
    static uint8_t* put(uint8_t* p, uint64_t v) {
        while (v >= 0x80) {
            *p++ = static_cast<uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<uint8_t>(v);
        return p;
    }
    static uint64_t get(const uint8_t*& p) {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const uint8_t b = *p++;
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (b < 0x80) return v;
        }
    }
    // The first runs as they are (most calls read a handful of arrays), the
    // others as (owner - last owner, lo - last hi, hi - lo).
    void emit(const Run& r) {
        if (n_first_ < kFirst) {
            first_[n_first_++] = r;
            return;
        }
        constexpr size_t kMaxRun = 30;  // three varints of at most 10 bytes
        if (capacity_ - used_ < kMaxRun) grow();
        uint8_t* p = code_ + used_;
        p = put(p, zigzag(r.owner - last_owner_));
        p = put(p, zigzag(r.lo - last_hi_));
        p = put(p, r.hi - r.lo);
        used_ = static_cast<size_t>(p - code_);
        last_owner_ = r.owner;
        last_hi_ = r.hi;
    }
    // Doubles the buffer. It is plain malloc memory: a large one grows by
    // remapping, without a copy, and its untouched room costs nothing.
    void grow() {
        const size_t capacity = std::max<size_t>(2 * capacity_, 256);
        void* p = std::realloc(code_, capacity);
        if (p == nullptr) throw std::bad_alloc();
        code_ = static_cast<uint8_t*>(p);
        capacity_ = capacity;
    }

    static constexpr size_t kFirst = 3;
    Run first_[kFirst];
    size_t n_first_ = 0;
    uint8_t* code_ = nullptr;  // used_ bytes of runs, then room
    size_t capacity_ = 0;
    size_t used_ = 0;
    Run run_{};  // the run being extended, not yet coded
    bool open_ = false;
    uintptr_t last_owner_ = 0, last_hi_ = 0;
};

// Owner -> borrows, an open-addressing map (power-of-two slots, linear
// probing) over entries that never move, so an entry is the release handle.
// Idle entries stay, their vectors reused by the next call on the same array,
// until the map grows large; then they are swept, and the next sweep waits
// until the map has doubled again. Entries that hold a borrow always stay.
// Shared borrows are kept apart, in batches (one per borrow set).
class BorrowTable {
public:
    OwnerBorrows& entry(uintptr_t owner) {
        if (used_ >= sweep_at_) sweep();
        if (2 * (used_ + 1) > slots_.size()) rehash(slots_.empty() ? 64 : 2 * slots_.size());
        size_t i = probe(owner);
        if (slots_[i].owner == owner) return *slots_[i].entry;
        OwnerBorrows* e;
        if (!free_.empty()) {
            e = free_.back();
            free_.pop_back();
        } else {
            e = &entries_.emplace_back();
        }
        slots_[i] = Slot{owner, e};
        ++used_;
        return *e;
    }
    // The owner's entry if it has one.
    OwnerBorrows* find(uintptr_t owner) const {
        if (slots_.empty()) return nullptr;
        const Slot& s = slots_[probe(owner)];
        return s.owner == owner ? s.entry : nullptr;
    }

    size_t exclusive = 0;  // exclusive borrows held
    std::vector<SharedBatch*> batches;  // batches held
    std::vector<std::unique_ptr<SharedBatch>> spare;  // released batches, for reuse

private:
    struct Slot {
        uintptr_t owner = 0;  // 0: empty
        OwnerBorrows* entry = nullptr;
    };
    size_t probe(uintptr_t owner) const {
        const size_t mask = slots_.size() - 1;
        size_t i = static_cast<size_t>((owner >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask;
        while (slots_[i].owner != 0 && slots_[i].owner != owner) i = (i + 1) & mask;
        return i;
    }
    void rehash(size_t size) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(size, Slot{});
        for (const Slot& s : old)
            if (s.owner != 0) slots_[probe(s.owner)] = s;
    }
    void sweep() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size(), Slot{});
        used_ = 0;
        for (const Slot& s : old) {
            if (s.owner == 0) continue;
            if (s.entry->idle()) {
                free_.push_back(s.entry);
            } else {
                slots_[probe(s.owner)] = s;
                ++used_;
            }
        }
        sweep_at_ = std::max<size_t>(4096, 2 * used_);
    }

    std::deque<OwnerBorrows> entries_;
    std::vector<OwnerBorrows*> free_;
    std::vector<Slot> slots_;
    size_t used_ = 0;
    size_t sweep_at_ = 4096;
};

void remove_range(std::vector<Range>& rs, const BorrowKey* k) {
    // Borrows are released in reverse order, so the match is usually last.
    for (size_t i = rs.size(); i-- > 0;)
        if (rs[i].lo == k->lo && rs[i].hi == k->hi) {
            rs.erase(rs.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

void* table_acquire_shared(void* t, const BorrowKey* k) {
    OwnerBorrows& owner = static_cast<BorrowTable*>(t)->entry(k->owner);
    if (overlaps(owner.exclusive, k)) return nullptr;
    owner.shared.push_back({k->lo, k->hi});
    return &owner;
}
void* table_acquire_exclusive(void* t, const BorrowKey* k) {
    auto* table = static_cast<BorrowTable*>(t);
    OwnerBorrows& owner = table->entry(k->owner);
    if (overlaps(owner.exclusive, k) || overlaps(owner.shared, k)) return nullptr;
    for (SharedBatch* b : table->batches)
        if (b->overlaps(*k)) return nullptr;
    owner.exclusive.push_back({k->lo, k->hi});
    ++table->exclusive;
    return &owner;
}
void table_release_shared(void*, void* handle, const BorrowKey* k) {
    remove_range(static_cast<OwnerBorrows*>(handle)->shared, k);
}
void table_release_exclusive(void* t, void* handle, const BorrowKey* k) {
    remove_range(static_cast<OwnerBorrows*>(handle)->exclusive, k);
    --static_cast<BorrowTable*>(t)->exclusive;
}

constexpr size_t kSpareBatches = 64;

void* table_open_batch(void* t) {
    auto* table = static_cast<BorrowTable*>(t);
    table->batches.reserve(table->batches.size() + 1);
    std::unique_ptr<SharedBatch> batch;
    if (!table->spare.empty()) {
        batch = std::move(table->spare.back());
        table->spare.pop_back();
    } else {
        table->spare.reserve(kSpareBatches);  // so a release never allocates
        batch = std::make_unique<SharedBatch>();
    }
    table->batches.push_back(batch.get());
    return batch.release();
}
size_t table_add_to_batch(void* t, void* b, const BorrowKey* keys, size_t n) {
    const auto* table = static_cast<BorrowTable*>(t);
    auto* batch = static_cast<SharedBatch*>(b);
    // Only exclusive borrows conflict with shared ones; usually there are none.
    if (table->exclusive > 0)
        for (size_t i = 0; i < n; ++i) {
            const OwnerBorrows* owner = table->find(keys[i].owner);
            if (owner != nullptr && overlaps(owner->exclusive, &keys[i])) return i;
        }
    for (size_t i = 0; i < n; ++i) batch->add(keys[i]);
    return n;
}
void table_release_batch(void* t, void* b) {
    auto* table = static_cast<BorrowTable*>(t);
    std::unique_ptr<SharedBatch> batch(static_cast<SharedBatch*>(b));
    auto& live = table->batches;
    for (size_t i = live.size(); i-- > 0;)  // usually the last one opened
        if (live[i] == batch.get()) {
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    batch->clear();
    if (table->spare.size() < kSpareBatches) table->spare.push_back(std::move(batch));
}

BorrowApi* g_borrow_api = nullptr;
OnceCell g_borrow_once;

void find_or_create_borrow_api() {
    Ref mod = Ref::steal(check(PyImport_ImportModule(multiarray_path())));
    PyObject* cap = PyObject_GetAttrString(mod.get(), kBorrowAttr);
    if (cap == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
        PyErr_Clear();
        static BorrowTable table;
        static BorrowApi api{2,
                             &table,
                             table_acquire_shared,
                             table_acquire_exclusive,
                             table_release_shared,
                             table_release_exclusive,
                             table_open_batch,
                             table_add_to_batch,
                             table_release_batch};
        Ref made = Ref::steal(check(PyCapsule_New(&api, kBorrowCapsule, nullptr)));
        check(PyObject_SetAttrString(mod.get(), kBorrowAttr, made.get()));
        g_borrow_api = &api;
        return;
    }
    Ref held = Ref::steal(cap);
    auto* api = static_cast<BorrowApi*>(PyCapsule_GetPointer(cap, kBorrowCapsule));
    if (api == nullptr) throw_python_error();
    if (api->version < 1) panic("the shared array borrow table reports version {}, expected at least 1", api->version);
    g_borrow_api = api;
}

BorrowApi& borrow_api() {
    if (!g_borrow_once.done()) g_borrow_once.run(find_or_create_borrow_api);
    return *g_borrow_api;
}

bool has_batches(const BorrowApi& api) { return api.version >= 2; }

// The object that owns an array's memory: the end of its chain of bases.
uintptr_t memory_owner(PyObject* obj) {
    PyObject* o = obj;
    while (PyArray_Check(o)) {
        PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(o));
        if (base == nullptr) break;
        o = base;
    }
    return reinterpret_cast<uintptr_t>(o);
}

// The bytes an array's elements span, from the lowest to the end of the highest.
BorrowKey key_of(PyObject* obj, const char* data, int ndim, const int64_t* shape, const int64_t* strides,
                 int64_t itemsize) {
    intptr_t lo = 0, hi = 0;
    for (int d = 0; d < ndim; ++d) {
        intptr_t extent = static_cast<intptr_t>((shape[d] - 1) * strides[d]);
        if (extent < 0) lo += extent;
        else hi += extent;
    }
    auto base = reinterpret_cast<intptr_t>(data);
    return BorrowKey{memory_owner(obj), static_cast<uintptr_t>(base + lo), static_cast<uintptr_t>(base + hi + itemsize)};
}

BorrowKey key_of(const ArrayInfo& info) {
    return key_of(info.obj, info.data, info.ndim, info.shape, info.strides, info.itemsize);
}

// One cell of a ragged column: its borrow key, its elements, and whether they
// can be read as one slice (empty, or aligned and contiguous with element
// strides: what a read-only view's span() accepts).
struct Cell {
    BorrowKey key;
    const char* data;
    int64_t n;
    bool slice;
};

bool is_slice(int64_t n, bool aligned, bool contiguous, const char* data, int64_t stride, int64_t itemsize) {
    // Item sizes are powers of two.
    return n == 0 || (aligned && contiguous && data != nullptr && (stride & (itemsize - 1)) == 0);
}

// The cell of an exact 1-D ndarray of the very dtype object, read off its
// fields; false for any other object (the caller takes the general route).
bool exact_cell(PyObject* obj, PyArray_Descr* want, int64_t itemsize, Cell& c) {
    if (!is_exact_array(obj, want, 1)) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    c.data = static_cast<const char*>(PyArray_DATA(arr));
    c.n = PyArray_DIMS(arr)[0];
    const int64_t stride = PyArray_STRIDES(arr)[0];
    const int flags = PyArray_FLAGS(arr);
    c.slice = is_slice(c.n, (flags & NPY_ARRAY_ALIGNED) != 0, (flags & NPY_ARRAY_C_CONTIGUOUS) != 0, c.data, stride,
                       itemsize);
    if (c.n > 0) c.key = key_of(obj, c.data, 1, &c.n, &stride, itemsize);
    return true;
}

// How many cells ahead the shape block is fetched (the object twice as far).
constexpr size_t kAhead = 16;

void prefetch_shape(PyObject* obj) {
    if (Py_TYPE(obj) == &PyArray_Type) __builtin_prefetch(PyArray_DIMS(reinterpret_cast<PyArrayObject*>(obj)));
}

// Any other object: TypeError unless it is a 1-D array of the dtype.
Cell general_cell(PyObject* obj, DType dtype) {
    const ArrayInfo info = array_info(obj, dtype, 1);
    Cell c;
    c.data = info.data;
    c.n = info.shape[0];
    c.slice = is_slice(c.n, info.aligned, info.c_contiguous || info.f_contiguous, info.data, info.strides[0],
                       info.itemsize);
    if (c.n > 0) c.key = key_of(info);
    return c;
}

}  // namespace

ArrayInfo BorrowSet::borrow(PyObject* arr, DType dtype, int ndim, bool writable) {
    ArrayInfo info = array_info(arr, dtype, ndim);
    add(info, writable);
    return info;
}

void BorrowSet::add(const ArrayInfo& info, bool writable) {
    if (writable && !info.writeable) panic("cannot borrow a read-only array for writing: the array is not writeable");
    if (info.size() == 0) return;  // no memory, nothing to conflict with
    BorrowApi& api = borrow_api();
    BorrowKey k = key_of(info);
    if (!writable) return add_shared(&k, 1);
    void* handle = api.acquire_exclusive(api.table, &k);
    if (handle == nullptr) panic(kConflict);
    push(Entry{handle, k.owner, k.lo, k.hi, true});
}

void BorrowSet::add_shared(const BorrowKey* keys, size_t n) {
    BorrowApi& api = *g_borrow_api;
    if (has_batches(api)) {
        if (batch_ == nullptr) batch_ = api.open_batch(api.table);
        if (api.add_to_batch(api.table, batch_, keys, n) < n) panic(kConflict);
        return;
    }
    for (size_t i = 0; i < n; ++i) {  // a table from an older build: one entry per borrow
        void* handle = api.acquire_shared(api.table, &keys[i]);
        if (handle == nullptr) panic(kConflict);
        push(Entry{handle, keys[i].owner, keys[i].lo, keys[i].hi, false});
    }
}

void BorrowSet::push(const Entry& e) {
    if (n_inline_ < kInline) inline_[n_inline_++] = e;
    else spill_.push_back(e);
}

bool BorrowSet::borrow_cells(std::span<const Ref> cells, DType dtype, const CellSink& sink) {
    ensure_numpy();
    borrow_api();
    // Keys go to the table in blocks; a block is flushed before anything that
    // can raise, so a conflict is still reported at the first cell it concerns.
    constexpr size_t kBlock = 256;
    BorrowKey keys[kBlock];
    size_t n_keys = 0;
    const auto flush = [&] {
        if (n_keys > 0) add_shared(keys, n_keys);
        n_keys = 0;
    };
    PyArray_Descr* want = cached_descr(dtype);
    const auto itemsize = static_cast<int64_t>(item_size(dtype));
    bool all_slices = true;
    for (size_t i = 0; i < cells.size(); ++i) {
        // The cells are separate objects with their shapes in separate blocks:
        // fetch both ahead, or the loop waits on memory at every cell.
        if (i + 2 * kAhead < cells.size()) {
            const char* obj = reinterpret_cast<const char*>(cells[i + 2 * kAhead].get());
            __builtin_prefetch(obj);
            __builtin_prefetch(obj + 64);  // the flags are past the first line
        }
        if (i + kAhead < cells.size()) prefetch_shape(cells[i + kAhead].get());
        Cell c;
        if (!exact_cell(cells[i].get(), want, itemsize, c)) {
            flush();
            c = general_cell(cells[i].get(), dtype);
        }
        sink.put(sink.out, c.n > 0 ? c.data : nullptr, static_cast<size_t>(c.n));
        all_slices &= c.slice;
        if (c.n == 0) continue;  // no memory, nothing to conflict with
        keys[n_keys++] = c.key;
        if (n_keys == kBlock) flush();
    }
    flush();
    return all_slices;
}

void BorrowSet::release(const Entry& e) noexcept {
    BorrowApi& api = *g_borrow_api;
    BorrowKey k{e.owner, e.lo, e.hi};
    if (e.exclusive) api.release_exclusive(api.table, e.handle, &k);
    else api.release_shared(api.table, e.handle, &k);
}

BorrowSet::~BorrowSet() {
    if (batch_ != nullptr) g_borrow_api->release_batch(g_borrow_api->table, batch_);
    for (size_t i = spill_.size(); i-- > 0;) release(spill_[i]);
    for (size_t i = n_inline_; i-- > 0;) release(inline_[i]);
}

ArrayInfo Args::borrow_array(PyObject* arr, DType dtype, int ndim, bool writable) {
    return borrows_.borrow(arr, dtype, ndim, writable);
}

namespace {

// Copies every distinct element between two layouts of the same shape, byte
// by byte (memcpy), so neither side is read through a typed reference. Axes
// the copy holds at stride 0 (broadcast axes) are visited once.
void copy_elements(const ArrayInfo& from, const ArrayInfo& to, const ArrayInfo& packed) {
    int axes[ArrayInfo::kMaxDims];
    int n = 0;
    for (int d = 0; d < packed.ndim; ++d)
        if (packed.shape[d] > 1 && packed.strides[d] != 0) axes[n++] = d;
    int64_t index[ArrayInfo::kMaxDims] = {};
    const size_t item = static_cast<size_t>(packed.itemsize);
    while (true) {
        int64_t off_from = 0, off_to = 0;
        for (int k = 0; k < n; ++k) {
            off_from += index[k] * from.strides[axes[k]];
            off_to += index[k] * to.strides[axes[k]];
        }
        std::memcpy(to.data + off_to, from.data + off_from, item);
        int k = n - 1;
        while (k >= 0 && ++index[k] == packed.shape[axes[k]]) index[k--] = 0;
        if (k < 0) return;
    }
}

}  // namespace

const ArrayInfo& Args::aligned_copy(const ArrayInfo& info, bool writable) {
    ArrayInfo copy = info;
    // Packed in the array's own order (F order only for an F-only array);
    // broadcast axes stay at stride 0, so the copy is no larger than the data.
    const bool f_order = info.f_contiguous && !info.c_contiguous;
    uint64_t bytes = static_cast<uint64_t>(info.itemsize);
    for (int k = 0; k < info.ndim; ++k) {
        const int d = f_order ? k : info.ndim - 1 - k;
        if (info.shape[d] > 1 && info.strides[d] == 0) {
            copy.strides[d] = 0;
            continue;
        }
        copy.strides[d] = static_cast<int64_t>(bytes);
        bytes = checked_mul(bytes, static_cast<uint64_t>(info.shape[d]));
    }
    checked_bytes(bytes, 1);
    copy.data = nullptr;
    Staged& s = staged_.emplace_back(Staged{info, copy, false});
    s.copy.data = static_cast<char*>(std::malloc(static_cast<size_t>(bytes)));
    if (s.copy.data == nullptr) throw std::bad_alloc();
    copy_elements(info, s.copy, s.copy);
    s.write_back = writable;
    return s.copy;
}

Args::~Args() {
    for (size_t i = staged_.size(); i-- > 0;) {
        const Staged& s = staged_[i];
        if (s.write_back) copy_elements(s.copy, s.source, s.copy);
        std::free(s.copy.data);
    }
    for (size_t i = instances_.size(); i-- > 0;) {
        auto* h = reinterpret_cast<InstanceHeader*>(instances_[i]);
        if (h->borrow > 0) --h->borrow;
    }
}

ArrayInfo Args::borrowed(const char* name, DType dtype, int ndim, bool writable) {
    ArrayInfo info = convert(name, [&](PyObject* o) { return array_info(o, dtype, ndim); });
    borrows_.add(info, writable);
    return info;
}

std::vector<ArrayInfo> Args::borrowed_seq(const char* name, DType dtype, int ndim) {
    std::vector<Ref> items = plain_ref_seq(name, dtype, ndim);
    std::vector<ArrayInfo> out;
    out.reserve(items.size());
    // The sequence itself keeps the items alive for the call.
    for (const Ref& r : items) out.push_back(borrow_array(r.get(), dtype, ndim, false));
    return out;
}

Ref Args::plain_ref(const char* name, DType dtype, int ndim) {
    return convert(name, [&](PyObject* o) {
        array_info(o, dtype, ndim);
        return Ref::borrow(o);
    });
}

std::vector<Ref> Args::plain_ref_seq(const char* name, DType dtype, int ndim) {
    return convert(name, [&](PyObject* o) {
        if (PyUnicode_Check(o)) type_error("'str' object cannot be converted to a sequence of arrays");
        if (!PySequence_Check(o)) not_an_instance(o, "Sequence");
        std::vector<Ref> out;
        Ref it = Ref::steal(check(PyObject_GetIter(o)));
        while (PyObject* item = PyIter_Next(it.get())) {
            Ref held = Ref::steal(item);
            array_info(item, dtype, ndim);
            out.push_back(std::move(held));
        }
        if (PyErr_Occurred()) throw PyErrorSet();
        return out;
    });
}

FloatView1 Args::read_float(const char* name) {
    PyObject* obj = convert(name, [&](PyObject* o) {
        if (!is_array_of(o, DType::F32, 1) && !is_array_of(o, DType::F64, 1))
            type_error("expected a 1-D array of dtype float32 or float64");
        return o;
    });
    if (is_array_of(obj, DType::F32, 1)) return borrow_read<float, 1>(obj);
    return borrow_read<double, 1>(obj);
}

void Args::borrow_instance(PyObject* obj) {
    auto* h = reinterpret_cast<InstanceHeader*>(obj);
    if (h->borrow < 0) throw Error(ErrorKind::Runtime, "Already mutably borrowed");
    ++h->borrow;
    instances_.push_back(obj);
}

// ---------------------------------------------------------------------------
// Result arrays

namespace {

struct Holder {
    PyObject_HEAD
    void* owner;
    void (*release)(void*);
    PyObject* weakrefs;  // weak-referenceable, so tests can watch a buffer being freed
    alignas(16) unsigned char storage[detail::kHolderStorage];  // an owner object kept in place
};

// The holder type's allocation and free functions, read once.
allocfunc g_holder_alloc = nullptr;
freefunc g_holder_free = nullptr;

void holder_dealloc(PyObject* self) {
    auto* h = reinterpret_cast<Holder*>(self);
    if (h->weakrefs) PyObject_ClearWeakRefs(self);
    if (h->release) h->release(h->owner);
    PyTypeObject* tp = Py_TYPE(self);
    g_holder_free(self);
    Py_DECREF(tp);
}

PyTypeObject* g_holder_type = nullptr;
OnceCell g_holder_once;

PyTypeObject* holder_type() {
    if (g_holder_once.done()) return g_holder_type;
    g_holder_once.run([] {
        static PyMemberDef members[] = {
            {"__weaklistoffset__", Py_T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(Holder, weakrefs)), Py_READONLY,
             nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)},
                                      {Py_tp_members, members},
                                      {Py_tp_doc, const_cast<char*>("Owner of a native buffer behind an ndarray.")},
                                      {0, nullptr}};
        static PyType_Spec spec = {"builtins.NativeBuffer", sizeof(Holder), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (t == nullptr) {
            PyErr_WriteUnraisable(nullptr);
            panic("failed to create type object for `NativeBuffer`");
        }
        auto* tp = reinterpret_cast<PyTypeObject*>(t);
        g_holder_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
        g_holder_free = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
        g_holder_type = tp;
    });
    return g_holder_type;
}

// A harmless non-null address for zero-length buffers, so NumPy never
// allocates one of its own.
alignas(16) char g_empty_buffer[16];

}  // namespace

namespace detail {

PyObject* new_holder(void** storage, void (*release)(void*)) {
    ensure_numpy();
    PyTypeObject* ht = holder_type();
    PyObject* holder = g_holder_alloc(ht, 0);
    if (holder == nullptr) throw_python_error();
    auto* h = reinterpret_cast<Holder*>(holder);
    h->owner = h->storage;
    h->release = release;
    h->weakrefs = nullptr;
    *storage = h->storage;
    return holder;
}

PyObject* array_over(DType dtype, void* data, int nd, const int64_t* shape, const int64_t* strides,
                     PyObject* holder) {
    Ref held = Ref::steal(holder);  // released (with its owner) on failure
    npy_intp dims[32], st[32];
    if (nd > 32) panic("too many dimensions");
    for (int d = 0; d < nd; ++d) {
        dims[d] = shape[d];
        if (strides) st[d] = strides[d];
    }
    PyArray_Descr* descr = cached_descr(dtype);
    Py_INCREF(reinterpret_cast<PyObject*>(descr));  // the array takes this reference
    PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, strides ? st : nullptr,
                                         data ? data : g_empty_buffer, NPY_ARRAY_WRITEABLE, nullptr);
    if (arr == nullptr) throw_python_error();
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), held.release()) < 0) {  // steals holder
        Py_DECREF(arr);
        throw_python_error();
    }
    return arr;
}

}  // namespace detail

PyObject* wrap_buffer(DType dtype, void* data, int nd, const int64_t* shape, const int64_t* strides, void* owner,
                      void (*release)(void*)) {
    PyObject* holder;
    try {
        void* storage;
        holder = detail::new_holder(&storage, nullptr);
    } catch (...) {
        if (release) release(owner);
        throw;
    }
    auto* h = reinterpret_cast<Holder*>(holder);
    h->owner = owner;
    h->release = release;
    return detail::array_over(dtype, data, nd, shape, strides, holder);
}

namespace {

PyObject* new_filled(DType dtype, std::initializer_list<int64_t> shape, bool zero, unsigned char byte) {
    uint64_t count = 1;
    for (int64_t s : shape) {
        if (s < 0) panic("negative dimension");
        count = checked_mul(count, static_cast<uint64_t>(s));
    }
    uint64_t bytes = checked_bytes(count, item_size(dtype));
    void* p = nullptr;
    if (bytes > 0) {
        p = zero ? std::calloc(bytes, 1) : std::malloc(bytes);
        if (p == nullptr) throw std::bad_alloc();
        if (!zero) std::memset(p, byte, bytes);
    }
    std::vector<int64_t> dims(shape);
    return wrap_buffer(dtype, p, static_cast<int>(dims.size()), dims.data(), nullptr, p, [](void* q) { std::free(q); });
}
}  // namespace

PyObject* zeros(DType dtype, std::initializer_list<int64_t> shape) { return new_filled(dtype, shape, true, 0); }
PyObject* filled_bytes(DType dtype, std::initializer_list<int64_t> shape, unsigned char byte) {
    return new_filled(dtype, shape, false, byte);
}

}  // namespace bind
