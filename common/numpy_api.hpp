// NumPy C API for the binding layer's own sources. The table pointer is ours
// (fetched lazily by ensure_numpy), so every source but numpy_api.cpp sees it
// as an extern symbol.
#pragma once

#include "binding.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_15_API_VERSION
#define NPY_TARGET_VERSION NPY_1_15_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL bind_numpy_array_api
#ifndef BIND_NUMPY_DEFINE_TABLE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace bind {
int typenum_of(DType d);
}
