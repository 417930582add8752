// Submodule `digest`: residue mass sums and streaming protein digestion.
//
// Each digester owns copies of one protein's cleavage sites and masses and a
// loop cursor. `next_batch(max)` resumes the plain nested digestion loop where
// the previous call stopped, so the concatenated batches are identical, tuple
// for tuple and bit for bit, to one uninterrupted pass whatever the batch
// sizes: running sums are carried in the cursor and never recomputed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "submodules.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// compute_aa_mass

PyObject* compute_aa_mass(bind::Args& a) {
    const std::string sequence = a.str("sequence");
    auto table = a.read<double, 1>("aa_masses").span();
    const uint64_t n = table.size();
    double total = 0.0;
    // Only 'A'..'Z' have entries; any other code point (a byte of a non-ASCII
    // character included) makes the total NaN, and the scan goes on.
    for (unsigned char c : sequence) {
        if (c < 'A' || c > 'Z') {
            total = kNaN;
            continue;
        }
        const uint64_t i = static_cast<uint64_t>(c) - 64;
        total += i < n ? table[i] : kNaN;
    }
    return bind::to_py(total);
}

constexpr char kComputeAaMassDoc[] =
    "compute_aa_mass(sequence, aa_masses)\n--\n\n"
    "Sum the residue masses of a plain peptide sequence.\n\n"
    "Parameters\n"
    "----------\n"
    "sequence : str\n"
    "    Peptide sequence of upper-case one-letter residue codes.\n"
    "aa_masses : numpy.ndarray of float64\n"
    "    Residue mass table indexed by letter code - 64 ('A' is entry 1, 'Z' entry 26),\n"
    "    normally ``AA_MASSES``.\n\n"
    "Returns\n"
    "-------\n"
    "float\n"
    "    The total amino-acid mass of the sequence, water not included; NaN when any\n"
    "    residue is outside 'A' to 'Z' or has a NaN table mass.";

// ---------------------------------------------------------------------------
// Shared pieces of the digesters

// One emitted peptide as it is held inside a batch.
struct Peptide {
    int64_t start;
    int64_t end;
    double mass;
    int64_t n_missed;
};

// The fixed settings and owned input copies of a digester.
struct DigestInputs {
    std::vector<int32_t> sites;
    std::vector<double> masses;  // token masses (specific) or residue masses (semi-specific)
    int64_t min_length = 0;
    int64_t max_length = 0;
    int64_t missed_cleavages = 0;
    double mass_h2o = 0.0;

    int64_t site(uint64_t k) const {
        bind::check_index(k, sites.size());
        return sites[k];
    }
    int64_t site(int64_t k) const { return site(static_cast<uint64_t>(k)); }
    double mass_at(int64_t k) const {
        bind::check_index(static_cast<uint64_t>(k), masses.size());
        return masses[static_cast<size_t>(k)];
    }
    bool in_length(int64_t len) const { return min_length <= len && len <= max_length; }
};

int64_t sat_add(int64_t x, int64_t y) {
    int64_t r;
    if (__builtin_add_overflow(x, y, &r)) return y > 0 ? INT64_MAX : INT64_MIN;
    return r;
}
int64_t sat_sub(int64_t x, int64_t y) {
    int64_t r;
    if (__builtin_sub_overflow(x, y, &r)) return y < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// Reads the six constructor arguments in signature order and copies the arrays.
DigestInputs read_inputs(bind::Args& a, const char* masses_name) {
    auto sites = a.read<int32_t, 1>("cleavage_sites");
    auto masses = a.read<double, 1>(masses_name);
    DigestInputs in;
    in.min_length = a.i64("min_length");
    in.max_length = a.i64("max_length");
    in.missed_cleavages = a.i64("missed_cleavages");
    in.mass_h2o = a.f64("mass_h2o");
    auto s = sites.span();
    auto m = masses.span();
    in.sites.assign(s.begin(), s.end());
    in.masses.assign(m.begin(), m.end());
    return in;
}

// The batch buffer starts at most this large and grows only with what is
// actually produced, so an enormous `max` costs nothing up front.
constexpr int64_t kInitialReserve = 512;

// Python ints for the positions and counts of one batch. Neighbouring tuples
// repeat the same few values (a start site for several ends, an end for
// several starts), so equal values share one int object; ints are immutable,
// so sharing is invisible apart from object identity.
class IntCache {
public:
    IntCache() { slots_.fill(Slot{0, nullptr}); }
    ~IntCache() {
        for (Slot& s : slots_) Py_XDECREF(s.obj);
    }
    IntCache(const IntCache&) = delete;
    IntCache& operator=(const IntCache&) = delete;

    // A new reference to an int of value v.
    PyObject* get(int64_t v) {
        Slot& s = slots_[static_cast<uint64_t>(v) & (kSlots - 1)];
        if (s.obj == nullptr || s.value != v) {
            PyObject* obj = bind::check(PyLong_FromLongLong(v));
            Py_XDECREF(s.obj);
            s = Slot{v, obj};
        }
        Py_INCREF(s.obj);
        return s.obj;
    }

private:
    static constexpr size_t kSlots = 256;
    struct Slot {
        int64_t value;
        PyObject* obj;
    };
    std::array<Slot, kSlots> slots_;
};

// Converts a finished batch to the list of (start, end, mass, n_missed) tuples.
PyObject* batch_to_list(const std::vector<Peptide>& batch) {
    bind::Ref list = bind::Ref::steal(bind::check(PyList_New(static_cast<Py_ssize_t>(batch.size()))));
    if (batch.empty()) return list.release();
    IntCache ints;
    for (size_t i = 0; i < batch.size(); ++i) {
        const Peptide& p = batch[i];
        PyObject* t = bind::check(PyTuple_New(4));
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), t);  // steals t: freed with the list on failure
        PyTuple_SetItem(t, 0, ints.get(p.start));
        PyTuple_SetItem(t, 1, ints.get(p.end));
        PyTuple_SetItem(t, 2, bind::check(PyFloat_FromDouble(p.mass)));
        PyTuple_SetItem(t, 3, ints.get(p.n_missed));
        // A tuple of ints and a float can never be part of a cycle; the
        // collector would untrack it on its first pass anyway.
        PyObject_GC_UnTrack(t);
    }
    return list.release();
}

// The body shared by the three `next_batch` methods. The cursor is worked on
// as a copy and stored back only once the list exists, so a failing call
// (a bad `max`, an internal fault, an allocation failure) leaves the stream
// where it was.
template <class State>
PyObject* next_batch_impl(State& st, bind::Args& a) {
    const int64_t max = a.i64("max");
    if (max <= 0) bind::value_error("max must be a positive batch size");
    std::vector<Peptide> batch;
    batch.reserve(static_cast<size_t>(std::min(max, kInitialReserve)));
    auto cursor = st.cursor;
    cursor.fill(st.in, batch, static_cast<uint64_t>(max));
    PyObject* list = batch_to_list(batch);
    st.cursor = cursor;
    return list;
}

// ---------------------------------------------------------------------------
// SpecificDigest: both termini at cleavage sites

struct SpecificCursor {
    uint64_t left = 0;
    uint64_t right = 0;
    double mass = 0.0;
    int64_t length = 0;
    bool outer_fresh = true;

    void fill(const DigestInputs& in, std::vector<Peptide>& out, uint64_t max) {
        const uint64_t n_sites = in.sites.size();
        while (left + 1 < n_sites) {
            if (outer_fresh) {
                right = left + 1;
                mass = 0.0;
                length = 0;
                outer_fresh = false;
            }
            while (right < n_sites) {
                mass += in.mass_at(static_cast<int64_t>(right - 1));
                // Unordered sites may step backwards; the running length wraps rather than overflows.
                length = static_cast<int64_t>(static_cast<uint64_t>(length) +
                                              static_cast<uint64_t>(in.site(right) - in.site(right - 1)));
                const int64_t n_missed = static_cast<int64_t>(right - left - 1);
                const uint64_t e = right;
                ++right;
                if (n_missed > in.missed_cleavages) break;
                if (in.in_length(length)) {
                    out.push_back(Peptide{in.site(left), in.site(e), mass + in.mass_h2o, n_missed});
                    if (out.size() >= max) return;
                }
            }
            ++left;
            outer_fresh = true;
        }
    }
};

struct SpecificState {
    DigestInputs in;
    SpecificCursor cursor;
};

SpecificState construct_specific(bind::Args& a) {
    DigestInputs in = read_inputs(a, "token_masses");
    if (!in.sites.empty() && in.masses.size() < in.sites.size() - 1)
        bind::value_error("token_masses must have at least len(cleavage_sites) - 1 entries");
    return SpecificState{std::move(in), SpecificCursor{}};
}

PyObject* specific_next_batch(SpecificState& st, bind::Args& a) { return next_batch_impl(st, a); }

constexpr char kSpecificDigestDoc[] =
    "SpecificDigest(cleavage_sites, token_masses, min_length, max_length, missed_cleavages, mass_h2o)\n--\n\n"
    "Streaming, resumable form of `specific_digest`: the fully specific peptides of one protein.\n\n"
    "Every peptide begins and ends at a cleavage site and holds at most `missed_cleavages`\n"
    "further sites strictly inside; it is kept when `min_length <= end - start <= max_length`.\n"
    "`token_masses[k]` is the summed residue mass of the segment between `cleavage_sites[k]`\n"
    "and `cleavage_sites[k + 1]`. The object owns copies of its inputs and keeps only the loop\n"
    "cursor of `advance` between calls; the stream runs by start site, then by end site, and is\n"
    "the same, bit for bit, whatever batch sizes `next_batch` is called with.";

constexpr char kSpecificNextBatchDoc[] =
    "next_batch($self, max)\n--\n\n"
    "Return up to `max` tuples `(start, end, mass, n_missed)`; an empty list means the stream\n"
    "is exhausted. Pulls lazily from `advance` into a buffer of capacity `max`, never holding\n"
    "more than `max` tuples at once.";

// ---------------------------------------------------------------------------
// SpecificCDigest: N-terminus at a cleavage site, C-terminus free

struct CCursor {
    uint64_t left = 0;   // start site index
    uint64_t right = 0;  // index of the site closing the segment that holds the free C-terminus
    int64_t aa = 0;      // next exclusive end position to examine
    double mass = 0.0;
    bool outer_fresh = true;
    bool middle_fresh = true;

    void fill(const DigestInputs& in, std::vector<Peptide>& out, uint64_t max) {
        const uint64_t n_sites = in.sites.size();
        const int64_t n_res = static_cast<int64_t>(in.masses.size());
        while (left + 1 < n_sites) {
            const int64_t start = in.site(left);
            const int64_t right_end = std::min(sat_add(sat_add(static_cast<int64_t>(left), in.missed_cleavages), 2),
                                               static_cast<int64_t>(n_sites));
            if (outer_fresh) {
                mass = 0.0;
                right = left + 1;
                outer_fresh = false;
                middle_fresh = true;
            }
            while (static_cast<int64_t>(right) < right_end) {
                const int64_t right_aa = in.site(right);
                if (middle_fresh) {
                    aa = in.site(right - 1) + 1;
                    middle_fresh = false;
                }
                while (aa < right_aa) {
                    mass += in.mass_at(aa - 1);
                    const int64_t length = aa - start;
                    const int64_t p = aa;
                    ++aa;
                    if (in.in_length(length)) {
                        out.push_back(Peptide{start, p, mass + in.mass_h2o, static_cast<int64_t>(right - left - 1)});
                        if (out.size() >= max) return;
                    }
                }
                // The residue just before the closing site, which the walk above stops short of.
                if (right_aa < n_res) mass += in.mass_at(right_aa - 1);
                ++right;
                middle_fresh = true;
            }
            ++left;
            outer_fresh = true;
        }
    }
};

// ---------------------------------------------------------------------------
// SpecificNDigest: C-terminus at a cleavage site, N-terminus free

struct NCursor {
    uint64_t right = 1;  // end site index
    int64_t left = 0;    // index of the site opening the segment that holds the free N-terminus
    int64_t aa = 0;      // next start position to examine
    double mass = 0.0;
    bool outer_fresh = true;
    bool middle_fresh = true;

    void fill(const DigestInputs& in, std::vector<Peptide>& out, uint64_t max) {
        const uint64_t n_sites = in.sites.size();
        while (right < n_sites) {
            const int64_t end = in.site(right);
            int64_t left_stop = sat_sub(sat_sub(static_cast<int64_t>(right), in.missed_cleavages), 2);
            if (left_stop < 0) left_stop = -1;
            if (outer_fresh) {
                mass = 0.0;
                left = static_cast<int64_t>(right) - 1;
                outer_fresh = false;
                middle_fresh = true;
            }
            while (left > left_stop) {
                const int64_t left_aa = in.site(left);
                if (middle_fresh) {
                    aa = in.site(left + 1) - 1;
                    middle_fresh = false;
                }
                while (aa > left_aa) {
                    mass += in.mass_at(aa);
                    const int64_t length = end - aa;
                    const int64_t p = aa;
                    --aa;
                    if (in.in_length(length)) {
                        out.push_back(
                            Peptide{p, end, mass + in.mass_h2o, static_cast<int64_t>(right) - left - 1});
                        if (out.size() >= max) return;
                    }
                }
                // The residue at the opening site, which the walk above stops short of.
                mass += in.mass_at(left_aa);
                --left;
                middle_fresh = true;
            }
            ++right;
            outer_fresh = true;
        }
    }
};

struct CState {
    DigestInputs in;
    CCursor cursor;
};
struct NState {
    DigestInputs in;
    NCursor cursor;
};

// Sites of the semi-specific digesters: each within the residue range, then
// strictly ascending (the walks rely on it for their masses and positions).
DigestInputs read_semi_inputs(bind::Args& a) {
    DigestInputs in = read_inputs(a, "residue_masses");
    const int64_t n_res = static_cast<int64_t>(in.masses.size());
    for (int32_t s : in.sites)
        if (s < 0 || s > n_res) bind::value_error("cleavage site out of range for the residue/token arrays");
    for (size_t k = 1; k < in.sites.size(); ++k)
        if (in.sites[k] <= in.sites[k - 1]) bind::value_error("cleavage sites must be strictly ascending");
    return in;
}

CState construct_c(bind::Args& a) { return CState{read_semi_inputs(a), CCursor{}}; }
NState construct_n(bind::Args& a) { return NState{read_semi_inputs(a), NCursor{}}; }

PyObject* c_next_batch(CState& st, bind::Args& a) { return next_batch_impl(st, a); }
PyObject* n_next_batch(NState& st, bind::Args& a) { return next_batch_impl(st, a); }

constexpr char kSpecificCDigestDoc[] =
    "SpecificCDigest(cleavage_sites, residue_masses, min_length, max_length, missed_cleavages, mass_h2o)\n--\n\n"
    "Streaming, resumable form of `specific_c_digest`: semi-specific peptides with a\n"
    "specific N-terminus.\n\n"
    "The N-terminus sits on a cleavage site and the C-terminus walks over the residues strictly\n"
    "between two neighbouring sites; `residue_masses[r]` is the mass of residue r. `advance`\n"
    "keeps the mass accumulation of the loop exactly, including the one addition per middle\n"
    "index after the innermost loop has drained. The sites must be strictly ascending. The\n"
    "stream runs by start site, then by end position, and is the same, bit for bit, whatever\n"
    "batch sizes `next_batch` is called with.";

constexpr char kSpecificNDigestDoc[] =
    "SpecificNDigest(cleavage_sites, residue_masses, min_length, max_length, missed_cleavages, mass_h2o)\n--\n\n"
    "Streaming, resumable form of `specific_n_digest`: semi-specific peptides with a\n"
    "specific C-terminus.\n\n"
    "The C-terminus sits on a cleavage site and the N-terminus walks backwards over the residues\n"
    "strictly between two neighbouring sites; `residue_masses[r]` is the mass of residue r.\n"
    "`advance` keeps the mass accumulation of the loop exactly, including the one addition per\n"
    "middle index after the innermost loop has drained, even when that loop was empty. The sites\n"
    "must be strictly ascending. The stream runs by end site, then by start position descending,\n"
    "and is the same, bit for bit, whatever batch sizes `next_batch` is called with.";

constexpr char kSemiNextBatchDoc[] = "next_batch($self, max)\n--\n\n";

// ---------------------------------------------------------------------------
// Class objects

bind::Class<SpecificState>& specific_class() {
    static bind::Class<SpecificState> cls("SpecificDigest", nullptr, kSpecificDigestDoc,
                                          [](bind::Class<SpecificState>& c) {
                                              c.method<specific_next_batch, true>(kSpecificNextBatchDoc);
                                              c.constructor<construct_specific>();
                                          });
    return cls;
}

bind::Class<CState>& c_class() {
    static bind::Class<CState> cls("SpecificCDigest", nullptr, kSpecificCDigestDoc, [](bind::Class<CState>& c) {
        c.method<c_next_batch, true>(kSemiNextBatchDoc);
        c.constructor<construct_c>();
    });
    return cls;
}

bind::Class<NState>& n_class() {
    static bind::Class<NState> cls("SpecificNDigest", nullptr, kSpecificNDigestDoc, [](bind::Class<NState>& c) {
        c.method<n_next_batch, true>(kSemiNextBatchDoc);
        c.constructor<construct_n>();
    });
    return cls;
}

}  // namespace

void init_digest_module(bind::Module& m) {
    m.def<compute_aa_mass>(kComputeAaMassDoc);
    m.add_class(specific_class());
    m.add_class(c_class());
    m.add_class(n_class());
}
