// Submodule `dev.interference`: fragments that could be confused with a
// fragment of another peptide eluting at an overlapping time.
#include "../submodules.hpp"

namespace {

struct FragmentTable {
    bind::View<const double, 1> mzs;
    bind::View<const int32_t, 1> peptides;
    bind::View<const double, 1> rt_starts, rt_stops;
};

// Retention-time intervals (both ends closed) of two different peptides
// overlap; each table entry is looked up only when its comparison is reached.
bool interferes(const FragmentTable& f, int32_t pa, int32_t pb) {
    if (pa == pb) return false;
    const auto at = [](const bind::View<const double, 1>& v, int32_t p) {
        bind::check_index(static_cast<uint64_t>(static_cast<int64_t>(p)), static_cast<uint64_t>(v.len()));
        return v[p];
    };
    if (!(at(f.rt_stops, pa) >= at(f.rt_starts, pb))) return false;
    return at(f.rt_stops, pb) >= at(f.rt_starts, pa);
}

// Every anchor opens a run of the following values within its tolerance (a
// value above it ends the run) and every pair inside the run is examined.
bind::Buffer<bool> spectrum_centric_interference_core(const FragmentTable& f, double ppm) {
    const int64_t n = f.mzs.len();
    bind::Buffer<bool> flags(static_cast<uint64_t>(n));
    for (int64_t v = 0; v < n; ++v) {
        const double tol = ppm * f.mzs[v] / 1e6;
        int64_t e = v + 1;
        while (e < n && tol >= f.mzs[e] - f.mzs[v]) ++e;
        for (int64_t a = v; a + 1 < e; ++a)
            for (int64_t b = a + 1; b < e; ++b)
                if (interferes(f, f.peptides[a], f.peptides[b])) flags[a] = flags[b] = true;
    }
    return flags;
}

PyObject* spectrum_centric_interference(bind::Args& a) {
    FragmentTable f;
    f.mzs = a.read<double, 1>("sorted_mzs");
    f.peptides = a.read<int32_t, 1>("sorted_peptide_indices");
    f.rt_starts = a.read<double, 1>("rt_starts");
    f.rt_stops = a.read<double, 1>("rt_stops");
    const double ppm = a.f64("mz_tolerance_ppm");
    if (f.peptides.len() != f.mzs.len())
        bind::value_error("sorted_mzs and sorted_peptide_indices must have the same length");
    return bind::to_array(spectrum_centric_interference_core(f, ppm));
}
constexpr char kSpectrumCentricInterferenceDoc[] =
    "spectrum_centric_interference(sorted_mzs, sorted_peptide_indices, rt_starts, rt_stops, "
    "mz_tolerance_ppm)\n--\n\n"
    "Spectrum-centric interference flags for sorted fragment m/z values.\n\n"
    "A fragment is flagged when a fragment of another peptide lies within the\n"
    "tolerance (taken on the lower m/z) and the two peptides' retention-time\n"
    "intervals overlap (ends included).\n\n"
    "Parameters\n----------\n"
    "sorted_mzs : numpy.ndarray\n    1-D float64, fragment m/z values sorted ascending.\n"
    "sorted_peptide_indices : numpy.ndarray\n"
    "    1-D int32, peptide index of each fragment, same order as ``sorted_mzs``.\n"
    "rt_starts : numpy.ndarray\n    1-D float64, retention-time start per peptide, indexed by peptide index.\n"
    "rt_stops : numpy.ndarray\n    1-D float64, retention-time stop per peptide, indexed by peptide index.\n"
    "mz_tolerance_ppm : float\n    Mass tolerance in ppm.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    1-D bool, same length as ``sorted_mzs``; True = shared (interfered).";

}  // namespace

void init_dev_interference_module(bind::Module& m) {
    m.def<spectrum_centric_interference>(kSpectrumCentricInterferenceDoc);
}
