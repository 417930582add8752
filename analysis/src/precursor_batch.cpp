// Submodule `precursor_batch`: the spectral library's per-precursor columns,
// held by reference (zero-copy).
#include "precursor_batch.hpp"

#include "submodules.hpp"

namespace {

using bind::DType;

// Checks and stores the library's columns as references to the caller's arrays, then exposes them
// to Python through getters. create_precursor_batch fills a PrecursorBatchState, checks cell
// counts, fragment lengths and memory layout in that order, and only then moves the state into a
// new object. The getters rely on those checks: they return stored references, or build
// concatenated values and offsets afresh on each call. Column positions tie everything together,
// so the name tables, the type table, the enum and the assignments in create_precursor_batch must
// keep the same order.
constexpr const char* kScalarNames[kPrecursorScalarColumns] = {
    "charges",          "precursor_rts", "precursor_mobilities", "precursor_mzs", "precursor_indices",
    "precursor_n_aas",  "precursor_quant_window_indices", "elution_group_indices", "decoys",
};
// Indexed by the PrecursorJagged values: getters are registered and errors worded from this table,
// so its order has to follow the enum.
constexpr const char* kJaggedNames[kPrecursorJaggedColumns] = {
    "isotopes", "fragment_cardinality", "fragment_mzs", "theoretical_fragment_mzs", "fragment_ints", "fragment_ids",
};
// Element type of each jagged column, in enum order. The length and layout checks look types up
// here, so an entry must agree with the ref_seq type in create_precursor_batch and with the type
// used by the column's flat getter.
constexpr DType kJaggedTypes[kPrecursorJaggedColumns] = {DType::F32, DType::U8,  DType::F64,
                                                         DType::F64, DType::F32, DType::I32};

constexpr char kPrecursorBatchDoc[] =
    "The per-precursor input columns the selection + extraction kernels read.\n\n"
    "Fields follow the argument order of `create_precursor_batch`: the nine scalar columns\n"
    "first, then the six jagged columns. The column getters hand back the stored objects by\n"
    "reference (a jagged column as a new list of its one-array-per-precursor cells); the\n"
    "`*_flat` and `*_indptr` getters materialise the flat form on demand.";

constexpr char kCreatePrecursorBatchDoc[] =
    "create_precursor_batch(charges, precursor_rts, precursor_mobilities, precursor_mzs, precursor_indices, "
    "precursor_n_aas, precursor_quant_window_indices, elution_group_indices, decoys, isotopes, "
    "fragment_cardinality, fragment_mzs, theoretical_fragment_mzs, fragment_ints, fragment_ids)\n--\n\n"
    "Wrap the spectral library's per-precursor columns in a [`PrecursorBatch`] without copying.\n\n"
    "The nine scalar columns are 1-D arrays held by reference; the caller casts every array to its\n"
    "declared dtype beforehand (charges int32, precursor_rts/precursor_mobilities float32,\n"
    "precursor_mzs float64, precursor_indices uint32, the other four int64; a wrong dtype raises\n"
    "`TypeError`). The six jagged columns are sequences of one 1-D array per precursor (isotopes\n"
    "float32, fragment_cardinality uint8, fragment_mzs/theoretical_fragment_mzs float64,\n"
    "fragment_ints float32, fragment_ids int32); each must have n_precursors = len(charges) cells,\n"
    "and the five fragment columns must agree in per-precursor length.";

// Concatenation of a jagged column's cells.
template <class T>
PyObject* flat(const std::vector<bind::Ref>& cells) {
    std::vector<T> out;
    bind::BorrowSet borrows;
    for (const bind::Ref& cell : cells) {
        bind::ArrayInfo info = borrows.borrow(cell.get(), bind::dtype_of<T>(), 1, false);
        // Empty cells are exempt from the layout check at creation, so they are skipped before a
        // view or span is made from them.
        if (info.size() == 0) continue;
        auto v = bind::make_view<const T, 1>(info);
        auto s = v.span();
        // Appending in precursor order is what makes the offsets from indptr valid: cell i
        // occupies positions indptr[i] up to, but not including, indptr[i + 1].
        out.insert(out.end(), s.begin(), s.end());
    }
    return bind::to_array(std::move(out));
}

PyObject* indptr(const std::vector<bind::Ref>& cells, DType dtype) {
    // One entry more than there are cells, starting at 0. Cell lengths 3, 0 and 2 give 0, 3, 3, 5,
    // so an empty cell shows as a repeated offset, and a batch without precursors gives a single
    // 0.
    std::vector<int64_t> out(cells.size() + 1, 0);
    for (size_t i = 0; i < cells.size(); ++i) out[i + 1] = out[i] + bind::array_info(cells[i].get(), dtype, 1).size();
    return bind::to_array(std::move(out));
}

PyObject* cell_list(const std::vector<bind::Ref>& cells) {
    std::vector<PyObject*> items;
    items.reserve(cells.size());
    // Each item is a further reference to the stored array. Editing the returned list leaves the
    // batch's own vector alone, but writing into an array changes the data the batch holds.
    for (const bind::Ref& c : cells) items.push_back(c.new_ref());
    return bind::list(std::move(items));
}

bind::Class<PrecursorBatchState>& the_class() {
    // A function-local static, built on the first call and shared afterwards, so module
    // registration, create_precursor_batch and precursor_batch_class all work with one class
    // object.
    static bind::Class<PrecursorBatchState> cls("PrecursorBatch", "quorvane.native._lib.precursor_batch",
                                           kPrecursorBatchDoc, [](bind::Class<PrecursorBatchState>& c) {
        // The index is captured by value because the getter runs long after this loop variable is
        // gone.
        for (int i = 0; i < kPrecursorScalarColumns; ++i)
            c.getter(kScalarNames[i], [i](PrecursorBatchState& s) { return s.scalars[i].new_ref(); });
        for (int i = 0; i < kPrecursorJaggedColumns; ++i)
            c.getter(kJaggedNames[i], [i](PrecursorBatchState& s) { return cell_list(s.jagged[i]); });
        c.getter("isotopes_flat", [](PrecursorBatchState& s) { return flat<float>(s.jagged[kIsotopes]); });
        c.getter("fragment_cardinality_flat",
                 [](PrecursorBatchState& s) { return flat<uint8_t>(s.jagged[kFragmentCardinality]); });
        c.getter("fragment_mzs_flat", [](PrecursorBatchState& s) { return flat<double>(s.jagged[kFragmentMzs]); });
        c.getter("theoretical_fragment_mzs_flat",
                 [](PrecursorBatchState& s) { return flat<double>(s.jagged[kTheoreticalFragmentMzs]); });
        c.getter("fragment_ints_flat", [](PrecursorBatchState& s) { return flat<float>(s.jagged[kFragmentInts]); });
        c.getter("fragment_ids_flat", [](PrecursorBatchState& s) { return flat<int32_t>(s.jagged[kFragmentIds]); });
        c.getter("isotopes_indptr", [](PrecursorBatchState& s) { return indptr(s.jagged[kIsotopes], DType::F32); });
        // One offset array serves all five fragment columns, since creation rejects a precursor
        // whose fragment cells differ in length. Isotope cells may have other lengths and
        // therefore have their own offsets.
        c.getter("fragment_indptr", [](PrecursorBatchState& s) { return indptr(s.jagged[kFragmentMzs], DType::F64); });
    });
    return cls;
}

PyObject* create_precursor_batch(bind::Args& a) {
    PrecursorBatchState s;
    // The slots are filled by literal position, and the getters pair slot i with kScalarNames[i];
    // moving a column means changing both places.
    s.scalars[0] = a.ref<int32_t, 1>("charges");
    s.scalars[1] = a.ref<float, 1>("precursor_rts");
    s.scalars[2] = a.ref<float, 1>("precursor_mobilities");
    s.scalars[3] = a.ref<double, 1>("precursor_mzs");
    s.scalars[4] = a.ref<uint32_t, 1>("precursor_indices");
    s.scalars[5] = a.ref<int64_t, 1>("precursor_n_aas");
    s.scalars[6] = a.ref<int64_t, 1>("precursor_quant_window_indices");
    s.scalars[7] = a.ref<int64_t, 1>("elution_group_indices");
    s.scalars[8] = a.ref<int64_t, 1>("decoys");
    s.jagged[kIsotopes] = a.ref_seq<float>("isotopes");
    s.jagged[kFragmentCardinality] = a.ref_seq<uint8_t>("fragment_cardinality");
    s.jagged[kFragmentMzs] = a.ref_seq<double>("fragment_mzs");
    s.jagged[kTheoreticalFragmentMzs] = a.ref_seq<double>("theoretical_fragment_mzs");
    s.jagged[kFragmentInts] = a.ref_seq<float>("fragment_ints");
    s.jagged[kFragmentIds] = a.ref_seq<int32_t>("fragment_ids");

    // The length of charges sets the precursor count. Comparing the jagged columns with it first
    // lets the loops below index every column up to n, and lets n_precursors() read the size of
    // just one column.
    const size_t n = static_cast<size_t>(bind::array_info(s.scalars[0].get(), DType::I32, 1).size());
    for (int c = 0; c < kPrecursorJaggedColumns; ++c)
        if (s.jagged[c].size() != n)
            bind::value_error("{} has {} per-precursor cells but there are {} precursors", kJaggedNames[c],
                              s.jagged[c].size(), n);

    auto len = [&](int column, size_t i) { return bind::array_info(s.jagged[column][i].get(), kJaggedTypes[column], 1).size(); };
    for (size_t i = 0; i < n; ++i) {
        // fragment_mzs is the reference length for the other four. If it has 6 values and the
        // cardinality cell has 5, the error names the precursor and lists all five lengths. Five
        // empty cells agree and are accepted.
        int64_t m = len(kFragmentMzs, i), c = len(kFragmentCardinality, i), t = len(kTheoreticalFragmentMzs, i),
                f = len(kFragmentInts, i), d = len(kFragmentIds, i);
        if (c != m || t != m || f != m || d != m)
            bind::value_error(
                "precursor {}: the 5 fragment arrays must share one length (fragment_mzs={}, cardinality={}, "
                "theoretical_fragment_mzs={}, fragment_ints={}, fragment_ids={})",
                i, m, c, t, f, d);
    }

    // Every non-empty cell must be readable as a plain slice; each is borrowed
    // briefly for the check and then held as a reference.
    for (int c = 0; c < kPrecursorJaggedColumns; ++c)
        for (const bind::Ref& cell : s.jagged[c]) {
            bind::ArrayInfo info = a.borrow_array(cell.get(), kJaggedTypes[c], 1, false);
            // An empty cell passes whatever its pointer or flags, as there is no element to read.
            // For the others either contiguity flag will do, because in one dimension both
            // describe the same layout.
            if (info.size() > 0 && !(info.aligned && info.data != nullptr && (info.c_contiguous || info.f_contiguous)))
                bind::value_error(
                    "PrecursorBatch requires C-contiguous, aligned per-precursor arrays (zero-copy); got a "
                    "non-contiguous or unaligned cell");
        }
    // Comes last, so an object is created only from columns that passed each check above; the move
    // hands over the held references without copying arrays.
    return the_class().create(std::move(s));
}

}  // namespace

bind::ClassBase& precursor_batch_class() { return the_class(); }

void init_precursor_batch_module(bind::Module& m) {
    m.add_class(the_class());
    m.def<create_precursor_batch>(kCreatePrecursorBatchDoc);
}
