// Submodule `raw`: merging of peaks that collide when a spectrum is narrowed
// to float32.
#include <vector>

#include "submodules.hpp"

namespace {

// Narrows both columns to float32, then merges each run of equal neighbouring
// m/z (a NaN equals nothing) into its first peak, summing the intensities
// left to right in float32.
void deduplicate_coarsened_core(std::span<const double> mzs, std::span<const double> ints, std::vector<float>& m,
                                std::vector<float>& inten) {
    m.resize(mzs.size());
    inten.resize(ints.size());
    for (size_t i = 0; i < mzs.size(); ++i) m[i] = static_cast<float>(mzs[i]);
    for (size_t i = 0; i < ints.size(); ++i) inten[i] = static_cast<float>(ints[i]);
    if (m.empty()) return;
    const uint64_t n_int = inten.size();
    size_t w = 0;
    for (size_t r = 1; r < m.size(); ++r) {
        bind::check_index(r, n_int);
        if (m[r] == m[w]) {
            inten[w] = inten[r] + inten[w];
        } else {
            ++w;
            m[w] = m[r];
            inten[w] = inten[r];
        }
    }
    m.resize(w + 1);
    if (inten.size() > w + 1) inten.resize(w + 1);
}

PyObject* deduplicate_coarsened(bind::Args& a) {
    auto mzs_v = a.read<double, 1>("mzs");
    auto ints_v = a.read<double, 1>("ints");
    auto mzs = mzs_v.span();
    auto ints = ints_v.span();
    std::vector<float> m, inten;
    deduplicate_coarsened_core(mzs, ints, m, inten);
    bind::Ref out_m = bind::Ref::steal(bind::to_array(std::move(m)));
    bind::Ref out_i = bind::Ref::steal(bind::to_array(std::move(inten)));
    return bind::tuple({out_m.release(), out_i.release()});
}

constexpr char kDeduplicateCoarsenedDoc[] =
    "deduplicate_coarsened(mzs, ints)\n--\n\n"
    "Narrow a float64 spectrum to float32 and merge peaks that collide.\n\n"
    "Neighbouring peaks whose m/z become equal in float32 are merged into the first of them,\n"
    "their float32 intensities summed left to right. Peaks with NaN m/z are never merged.\n\n"
    "Parameters\n"
    "----------\n"
    "mzs : numpy.ndarray[float64]\n"
    "    Sorted m/z values.\n"
    "ints : numpy.ndarray[float64]\n"
    "    Matching intensities.\n\n"
    "Returns\n"
    "-------\n"
    "tuple[numpy.ndarray[float32], numpy.ndarray[float32]]\n"
    "    The distinct float32 m/z values and their summed intensities.";

}  // namespace

void init_raw_module(bind::Module& m) { m.def<deduplicate_coarsened>(kDeduplicateCoarsenedDoc); }
