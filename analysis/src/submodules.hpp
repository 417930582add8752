// Registration steps of the analysis submodules, in registration order.
#pragma once

#include "binding.hpp"

// These functions share one signature and have external linkage, while the wrappers they register
// can stay in anonymous namespaces. A new submodule needs a declaration here and a definition with
// exactly this signature, or a call to it will not link.
void init_candidate_batch_module(bind::Module& m);
void init_deconfliction_module(bind::Module& m);
void init_digest_module(bind::Module& m);
void init_dev_module(bind::Module& m);
void init_extraction_module(bind::Module& m);
void init_fdr_module(bind::Module& m);
void init_features_module(bind::Module& m);
void init_fft_module(bind::Module& m);
void init_fingerprint_module(bind::Module& m);
void init_fragment_evidence_module(bind::Module& m);
void init_fragments_module(bind::Module& m);
void init_isotope_module(bind::Module& m);
void init_ms_module(bind::Module& m);
void init_numeric_module(bind::Module& m);
void init_peakgroup_module(bind::Module& m);
void init_precursor_batch_module(bind::Module& m);
void init_psm_output_module(bind::Module& m);
void init_quadrupole_module(bind::Module& m);
void init_quantums_module(bind::Module& m);
void init_random_module(bind::Module& m);
void init_scores_module(bind::Module& m);
void init_selection_module(bind::Module& m);
void init_sequence_module(bind::Module& m);
void init_tof_module(bind::Module& m);
void init_xic_loader_module(bind::Module& m);
// The last two stand apart from init_dev_module; as the list follows registration order, moving
// them beside it would make the list misleading.
void init_dev_envelope_module(bind::Module& m);
void init_dev_interference_module(bind::Module& m);
