// Submodule `utils`: clustering of sorted values, threshold masks and the
// sorted-search helpers for the Python layer.
#include "utils.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "submodules.hpp"

namespace {

// Labels start at 0 and rise by one at each split, so they are consecutive and never fall. For {1,
// 1.5, 4} with gap 1 the steps are 0.5 and 2.5, giving {0, 0, 1}. Starting at i = 1 makes an empty
// input return an empty vector and a single element return {0}.
std::vector<uint64_t> gap_cluster_core(std::span<const float> a, double gap) {
    std::vector<uint64_t> labels(a.size(), 0);
    for (size_t i = 1; i < a.size(); ++i) {
        // The difference is rounded to float before it is widened, so a step very close to gap is
        // judged by its float32 value. A step equal to gap stays in the cluster, and so does a NaN
        // step, because the comparison is then false.
        const float step = a[i] - a[i - 1];
        labels[i] = labels[i - 1] + (static_cast<double>(step) > gap ? 1 : 0);
    }
    return labels;
}

PyObject* gap_cluster(bind::Args& a) {
    auto array_v = a.read<float, 1>("array");
    const double gap = a.f64("gap");
    const auto array = array_v.span();
    // Only the numeric loop runs without the GIL; reading the arguments and building the result
    // array use Python objects and stay outside the lambda.
    std::vector<uint64_t> labels = bind::without_gil([&] { return gap_cluster_core(array, gap); });
    return bind::to_array(std::move(labels));
}
// CPython takes a builtin's text signature from a first line of this form ended by the "--" line
// and a blank line, so keep that layout when editing the docstrings here.
constexpr char kGapClusterDoc[] =
    "gap_cluster(array, gap)\n--\n\n"
    "Cluster labels for a sorted array, split wherever the gap between neighbours\n"
    "exceeds `gap`.\n\n"
    "Parameters\n----------\n"
    "array : numpy.ndarray[float32]\n    Sorted input values.\n"
    "gap : float\n    Largest neighbour difference kept inside one cluster.\n\n"
    "Returns\n-------\nnumpy.ndarray[uint64]\n    Cluster label per input element.";

// Sizes of the runs of equal neighbouring labels (one run of size 0 when empty).
std::vector<uint64_t> run_sizes(std::span<const uint32_t> labels) {
    std::vector<uint64_t> sizes;
    uint64_t current = 0;
    for (size_t j = 0; j < labels.size(); ++j) {
        if (j > 0 && labels[j] != labels[j - 1]) {
            sizes.push_back(current);
            current = 0;
        }
        ++current;
    }
    // The last run has no label change after it to close it. Pushing unconditionally also
    // guarantees a non-empty result, which merge_clusters_core needs to dereference max_element.
    sizes.push_back(current);
    return sizes;
}

// Merged labels, or nothing when a run alone is larger than the threshold.
std::optional<std::vector<uint64_t>> merge_clusters_core(std::span<const uint32_t> labels, int64_t threshold) {
    const std::vector<uint64_t> sizes = run_sizes(labels);
    const uint64_t largest = *std::max_element(sizes.begin(), sizes.end());
    // Compared as signed, so a negative threshold rejects every input instead of turning into a
    // huge unsigned limit. Passing this test means each run fits in a group by itself, which the
    // loop below relies on.
    if (static_cast<int64_t>(largest) > threshold) return std::nullopt;
    std::vector<uint64_t> out(labels.size(), 0);
    uint64_t group = 0;
    int64_t total = 0;
    size_t pos = 0;
    for (uint64_t s : sizes) {
        total += static_cast<int64_t>(s);
        // The run that would overflow the group opens the next one, and the total restarts at its
        // size. Labels {5,5,7,7,7,9} with threshold 5 have sizes 2, 3, 1: the totals go 2, 5, then
        // 6, so the last run restarts at 1 and the output is {0,0,0,0,0,1}.
        if (total > threshold) {
            ++group;
            total = static_cast<int64_t>(s);
        }
        // The run sizes add up to labels.size(), so the fills cover out exactly once and stay in
        // bounds.
        std::fill_n(out.begin() + static_cast<ptrdiff_t>(pos), s, group);
        pos += s;
    }
    return out;
}

PyObject* merge_clusters(bind::Args& a) {
    auto labels_v = a.read<uint32_t, 1>("labels");
    const int64_t threshold = a.i64("threshold");
    const auto labels = labels_v.span();
    auto merged = bind::without_gil([&] { return merge_clusters_core(labels, threshold); });
    // The failure travels out of the lambda as an empty optional, so the Python exception is
    // raised with the GIL held. The dereference below depends on this call not returning.
    if (!merged) bind::value_error("One or more clusters are already larger than the size threshold.");
    return bind::to_array(std::move(*merged));
}
constexpr char kMergeClustersDoc[] =
    "merge_clusters(labels, threshold)\n--\n\n"
    "Merge consecutive clusters until each merged group would exceed `threshold`.\n\n"
    "Parameters\n----------\n"
    "labels : numpy.ndarray[uint32]\n    Cluster label per element, constant within a cluster.\n"
    "threshold : int\n    Maximum cumulative size of a merged cluster.\n\n"
    "Returns\n-------\nnumpy.ndarray[uint64]\n    Merged label per element.\n\n"
    "Raises\n------\nValueError\n    If any single input cluster is already larger than `threshold`.";

template <class T>
std::vector<uint8_t> threshold_mask_core(const bind::View<const T, 1>& vals, double threshold) {
    const size_t n = static_cast<size_t>(vals.len());
    std::vector<uint8_t> marked(n);
    // Float32 values are widened to double, which is exact, so threshold is not rounded. NaN
    // compares false and is left unmarked.
    for (size_t i = 0; i < n; ++i) marked[i] = static_cast<double>(vals[static_cast<int64_t>(i)]) > threshold;
    // Dilation reads marked and writes out; doing it in one buffer would let a mark spread along
    // to the end. With threshold 1, {0, 5, 0, 0} marks {0,1,0,0} and yields {1,1,1,0}.
    std::vector<uint8_t> out(marked);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && marked[i - 1]) out[i] = 1;
        if (i + 1 < n && marked[i + 1]) out[i] = 1;
    }
    return out;
}

PyObject* threshold_mask(bind::Args& a) {
    const double threshold = a.f64("threshold");
    const bind::FloatView1 vals = a.read_float("vals");
    std::vector<uint8_t> mask = bind::without_gil(
        [&] { return std::visit([&](const auto& v) { return threshold_mask_core(v, threshold); }, vals); });
    return rawdata::to_bool_array(std::move(mask));
}
constexpr char kThresholdMaskDoc[] =
    "threshold_mask(vals, threshold=0.0)\n--\n\n"
    "Mask of values above `threshold`, dilated by one element on each side.\n\n"
    "Parameters\n----------\n"
    "vals : numpy.ndarray[float32 | float64]\n    Input values; may be a strided view.\n"
    "threshold : float, optional\n    Exclusive lower bound. Defaults to 0.0.\n\n"
    "Returns\n-------\nnumpy.ndarray[bool]\n    The dilated mask.";

// The elements of a view as a contiguous slice; a stepped view is copied into
// buf in logical order.
template <class T>
std::span<const T> contiguous_elements(const bind::View<const T, 1>& v, std::vector<T>& buf) {
    const int64_t n = v.len();
    // With fewer than two elements the stride is irrelevant. The returned span borrows either the
    // view's data or buf, so both must outlive it. A reversed view has stride -1 and takes the
    // copying path.
    if (n < 2 || v.strides[0] == 1) return std::span<const T>(v.data, static_cast<size_t>(n));
    buf.resize(rawdata::checked_cells(static_cast<uint64_t>(n), 1, sizeof(T)));
    for (int64_t i = 0; i < n; ++i) buf[static_cast<size_t>(i)] = v[i];
    return std::span<const T>(buf);
}

template <class T>
std::pair<uint64_t, uint64_t> search_range_core(const bind::View<const T, 1>& v, double min_index, double max_index) {
    std::vector<T> buf;
    const std::span<const T> s = contiguous_elements(v, buf);
    // Comparing in double keeps the bounds from being rounded to float32. For {1, 2, 2, 3} with
    // both bounds 2, the left search gives 1 and the right search 3, so the range [1, 3) holds
    // both equal elements.
    return {rawdata::left_insertion<double>(s, min_index), rawdata::right_insertion<double>(s, max_index)};
}

PyObject* search_range(bind::Args& a) {
    const double min_index = a.f64("min_index");
    const double max_index = a.f64("max_index");
    const bind::FloatView1 indices = a.read_float("indices");
    const auto [start, end] =
        std::visit([&](const auto& v) { return search_range_core(v, min_index, max_index); }, indices);
    PyObject* first = bind::to_py(start);
    PyObject* second = nullptr;
    try {
        second = bind::to_py(end);
    } catch (...) {
        // If the second conversion throws, the first integer has no other owner and would leak
        // without this release.
        Py_DECREF(first);
        throw;
    }
    return bind::tuple({first, second});
}
constexpr char kSearchRangeDoc[] =
    "search_range(indices, min_index, max_index)\n--\n\n"
    "Half-open index range `[start, end)` covering `[min_index, max_index]`.\n\n"
    "Parameters\n----------\n"
    "indices : numpy.ndarray[float32 | float64]\n    Sorted array to search.\n"
    "min_index : float\n    Inclusive lower bound.\n"
    "max_index : float\n    Inclusive upper bound.\n\n"
    "Returns\n-------\ntuple[int, int]\n    Start and end indices of the range.";

template <class T>
int64_t closest_index_core(const bind::View<const T, 1>& v, double value, int64_t i) {
    const int64_t n = v.len();
    // These two tests leave 1 <= i <= n - 1, which makes both v[i - 1] and v[i] valid reads below.
    if (i <= 0) return 0;
    if (i >= n) return n - 1;
    const double d_prev = std::fabs(static_cast<double>(v[i - 1]) - value);
    const double d_next = std::fabs(static_cast<double>(v[i]) - value);
    // In a sorted array the nearest element is one of the two around the insertion point, so no
    // search is needed. For {1, 4} and i = 1, value 2 gives distances 1 and 2 and returns 0; value
    // 2.5 gives a tie and returns 1.
    return d_next > d_prev ? i - 1 : i;
}

PyObject* get_closest_index(bind::Args& a) {
    const double value = a.f64("value");
    const int64_t index = a.i64("index");
    const bind::FloatView1 array = a.read_float("array");
    // The index is taken from the caller as it stands, so the answer is the closest element only
    // if it really is the insertion point of value.
    const int64_t r = std::visit([&](const auto& v) { return closest_index_core(v, value, index); }, array);
    return bind::to_py(r);
}
constexpr char kGetClosestIndexDoc[] =
    "get_closest_index(array, value, index)\n--\n\n"
    "Index of the array element closest to `value`.\n\n"
    "Parameters\n----------\n"
    "array : numpy.ndarray[float32 | float64]\n    Sorted array to search within; may be a strided view.\n"
    "value : float\n    Target value.\n"
    "index : int\n    Insertion point from `np.searchsorted` for `value`.\n\n"
    "Returns\n-------\nint\n    Index of the closest element; ties resolve to `index`.";

}  // namespace

// The functions have internal linkage, so a new one becomes reachable from Python only once it is
// registered here with its docstring.
void init_utils_module(bind::Module& m) {
    m.def<gap_cluster>(kGapClusterDoc);
    m.def<merge_clusters>(kMergeClustersDoc);
    m.def<threshold_mask>(kThresholdMaskDoc);
    m.def<search_range>(kSearchRangeDoc);
    m.def<get_closest_index>(kGetClosestIndexDoc);
}
