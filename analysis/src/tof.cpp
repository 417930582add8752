// Submodule `tof`: transpose of push-major TOF peaks (CSR over pushes) into
// TOF-major order (CSC over TOF indices).
#include <algorithm>
#include <cstdlib>
#include <span>

#include "pool.hpp"
#include "submodules.hpp"

namespace {

// Below this many entries (or with one worker) the placement runs as one
// chunk on the calling thread. Every chunk reads all entries, and the
// placement is bound by memory latency, so more chunks pay only on large
// frames; the result is the same for any chunking.
constexpr uint64_t kParallelEntries = uint64_t{1} << 21;

// Places every entry whose TOF index lies in [t0, t1): walking the pushes in
// order, entry j of push p goes to the next free slot of its TOF index, which
// keeps the entries of one TOF index in push order and, within a push, in
// input order. cursor[t + 1] holds that slot on entry (the start of t) and the
// end of t on return. Chunks touch disjoint cursors and disjoint output
// ranges, so they need no locks.
void place_chunk(uint64_t t0, uint64_t t1, std::span<const uint32_t> tof, std::span<const int64_t> push_indptr,
                 std::span<const uint16_t> values, int64_t* cursor, uint32_t* out_push, uint16_t* out_values) {
    if (t0 >= t1) return;
    const uint64_t width = t1 - t0;
    const uint64_t nnz = tof.size();
    const size_t n_pushes = push_indptr.size() - 1;
    for (size_t p = 0; p < n_pushes; ++p) {
        const uint64_t b = static_cast<uint64_t>(push_indptr[p]), e = static_cast<uint64_t>(push_indptr[p + 1]);
        if (b >= e) continue;
        if (e > nnz) bind::panic("push range [{}, {}) out of bounds for {} entries", b, e, nnz);
        for (uint64_t j = b; j < e; ++j) {
            const uint64_t t = tof[j];
            if (t - t0 >= width) continue;
            const uint64_t pos = static_cast<uint64_t>(cursor[t + 1]++);
            if (pos >= nnz) bind::panic("entry position {} out of bounds for {} entries", pos, nnz);
            out_push[pos] = static_cast<uint32_t>(p);
            out_values[pos] = values[j];
        }
    }
}

PyObject* transpose(bind::Args& a) {
    auto tof_arr = a.read<uint32_t, 1>("tof_indices");
    auto indptr_arr = a.read<int64_t, 1>("push_indptr");
    const uint64_t n_tof = a.u64("n_tof_indices");
    auto values_arr = a.read<uint16_t, 1>("intensities");
    auto tof = tof_arr.span();
    auto indptr = indptr_arr.span();
    auto values = values_arr.span();
    if (values.size() != tof.size()) bind::value_error("intensities and tof_indices must have the same length");
    if (indptr.empty()) bind::value_error("push_indptr must have length n_pushes + 1 (>= 1)");
    const uint64_t nnz = tof.size();

    // Counts of TOF index t go to tof_indptr[t + 1].
    bind::checked_bytes(n_tof, sizeof(int64_t));
    bind::Buffer<int64_t> tof_indptr(static_cast<size_t>(n_tof) + 1);
    int64_t* ptr = tof_indptr.data();
    for (uint32_t t : tof) {
        if (t >= n_tof) bind::value_error("tof_indices contains an index >= n_tof_indices");
        ++ptr[t + 1];
    }

    // The push ranges must cover every entry exactly once, in order. A
    // non-empty range (bounds compared unsigned) that reaches past the entries
    // is an internal fault; any other malformed pointer array is refused.
    bool well_formed = indptr.front() == 0 && static_cast<uint64_t>(indptr.back()) == nnz;
    for (size_t p = 1; p < indptr.size(); ++p) {
        const uint64_t b = static_cast<uint64_t>(indptr[p - 1]), e = static_cast<uint64_t>(indptr[p]);
        if (b < e && e > nnz) bind::panic("push range [{}, {}) out of bounds for {} entries", b, e, nnz);
        if (indptr[p] < indptr[p - 1]) well_formed = false;
    }
    if (!well_formed) bind::value_error("push_indptr must start at 0, be non-decreasing and end at len(tof_indices)");

    // tof_indptr[t + 1] = start of t (an exclusive prefix sum shifted by one);
    // the placement advances it to the end of t, which is the final pointer.
    int64_t running = 0;
    for (uint64_t t = 0; t < n_tof; ++t) {
        const int64_t c = ptr[t + 1];
        ptr[t + 1] = running;
        running += c;
    }

    bind::Buffer<uint32_t> push_indices(static_cast<size_t>(nnz));
    bind::Buffer<uint16_t> new_values(static_cast<size_t>(nnz));
    if (n_tof > 0 && nnz > 0) {
        const uint64_t threads = static_cast<uint64_t>(std::max(bind::pool_threads(), 1));
        const uint64_t n_chunks = nnz < kParallelEntries ? 1 : std::min(n_tof, threads);
        const uint64_t chunk = n_tof / n_chunks + (n_tof % n_chunks != 0);
        auto run = [&](size_t c) {
            const uint64_t t0 = static_cast<uint64_t>(c) * chunk;
            const uint64_t t1 = std::min(t0 + chunk, n_tof);
            place_chunk(t0, t1, tof, indptr, values, ptr, push_indices.data(), new_values.data());
        };
        if (n_chunks == 1) run(0);
        else bind::parallel_for(static_cast<size_t>(n_chunks), run);
    }

    bind::Ref p = bind::Ref::steal(bind::to_array(std::move(push_indices)));
    bind::Ref i = bind::Ref::steal(bind::to_array(std::move(tof_indptr)));
    bind::Ref v = bind::Ref::steal(bind::to_array(std::move(new_values)));
    return bind::tuple({p.release(), i.release(), v.release()});
}

constexpr char kTransposeDoc[] =
    "transpose(tof_indices, push_indptr, n_tof_indices, intensities)\n--\n\n"
    "Transpose a sparse matrix from push-major to tof-major (column) layout.\n\n"
    "Parameters\n"
    "----------\n"
    "tof_indices : numpy.ndarray[uint32]\n"
    "    The TOF index (column) of every entry, in push-major order.\n"
    "push_indptr : numpy.ndarray[int64]\n"
    "    CSR row pointers of length n_pushes + 1: push p holds entries\n"
    "    [push_indptr[p], push_indptr[p + 1]).\n"
    "n_tof_indices : int\n"
    "    The number of TOF indices (columns); every TOF index must be below it.\n"
    "intensities : numpy.ndarray[uint16]\n"
    "    The value of every entry; same length as `tof_indices`.\n\n"
    "Returns\n"
    "-------\n"
    "tuple of (push_indices, tof_indptr, new_values)\n"
    "    push_indices : numpy.ndarray[uint32], the tof-major row indices (the push of every\n"
    "    entry, grouped by TOF index, in push order within one TOF index);\n"
    "    tof_indptr : numpy.ndarray[int64], the CSR row pointers of length n_tof_indices + 1;\n"
    "    new_values : numpy.ndarray[uint16], the values in the same order.";

}  // namespace

void init_tof_module(bind::Module& m) { m.def<transpose>(kTransposeDoc); }
