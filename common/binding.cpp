// Entry guard, argument binding and scalar conversions.
#include "binding.hpp"

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifndef BIND_MODULE_PREFIX
#error "BIND_MODULE_PREFIX must name the module (for example \"quorvane.native._lib\")"
#endif

namespace bind {

// ---------------------------------------------------------------------------
// Errors

void index_out_of_range(uint64_t index, uint64_t len) {
    // Argument order is swapped between the signature and the message: the length fills the first
    // placeholder and the index the second.
    panic("index out of bounds: the len is {} but the index is {}", len, index);
}

// Passing both tests proves start <= end <= len, so a caller may compute end - start without
// wrapping. An empty range at the very end, such as 5..5 of length 5, is accepted.
void check_range(uint64_t start, uint64_t end, uint64_t len) {
    if (start > end) panic("slice index starts at {} but ends at {}", start, end);
    if (end > len) panic("range end index {} out of range for slice of length {}", end, len);
}

uint64_t checked_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    // The builtin reports whether the exact product fits 64 bits: 2^33 * 2^31 is 2^64, one past
    // the largest value, and panics instead of wrapping to 0.
    if (__builtin_mul_overflow(a, b, &r)) panic("capacity overflow");
    return r;
}

uint64_t checked_bytes(uint64_t count, uint64_t item_size) {
    uint64_t r = checked_mul(count, item_size);
    // Byte sizes also have to fit a signed 64-bit integer. 2^60 items of 8 bytes make 2^63, which
    // passes the unsigned multiplication but is refused here; one item fewer is accepted.
    if (r > static_cast<uint64_t>(INT64_MAX)) panic("capacity overflow");
    return r;
}

// Walks the dimensions from last to first, so the running count is the C-order stride of the
// dimension being visited, in elements rather than bytes. Shape {2, 3, 4} with 8-byte items gives
// strides {12, 4, 1}, a count of 24 and 192 bytes. The strides pointer may be null when the caller
// needs just the count.
uint64_t checked_shape(const int64_t* shape, int ndim, uint64_t item_size, int64_t* strides) {
    uint64_t bytes = item_size, count = 1;
    for (int d = ndim - 1; d >= 0; --d) {
        if (strides) strides[d] = static_cast<int64_t>(count);
        const uint64_t n = static_cast<uint64_t>(shape[d]);
        // Zero dimensions are left out of the byte product, so the other dimensions must still
        // fit: {0, 2^40, 2^40} panics although it holds no elements. A negative dimension becomes
        // at least 2^63 after the cast and, for a nonzero item size, fails here or at the final
        // limit.
        if (n != 0 && __builtin_mul_overflow(bytes, n, &bytes)) panic(kShapeOverflow);
        count *= n;  // at most bytes / item_size: no wrap
    }
    if (bytes > static_cast<uint64_t>(INT64_MAX)) panic(kShapeOverflow);
    return count;
}

// PyErrorSet carries no details of its own; the error stays pending in the interpreter. Setting
// SystemError when nothing is pending keeps the rule that a PyErrorSet thrown from here has a
// Python error behind it.
void throw_python_error() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw PyErrorSet();
}

PyObject* expect(PyObject* p) {
    if (p == nullptr) {
        // Printing the error also clears it, so the panic does not travel with an unrelated Python
        // error still pending.
        if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
        panic("a Python object could not be created");
    }
    return p;
}

// Used while building error messages, so it must not fail itself: both failure paths clear the
// pending error and return a placeholder text.
std::string type_qualname(PyObject* obj) {
    PyObject* name = PyType_GetQualName(Py_TYPE(obj));
    if (name == nullptr) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name, &n);
    std::string out = s ? std::string(s, static_cast<size_t>(n)) : std::string("<failed to extract type name>");
    // Cleared after the placeholder is chosen, since a leftover error would be mistaken for the
    // one the caller is about to raise.
    if (!s) PyErr_Clear();
    Py_DECREF(name);
    return out;
}

void not_an_instance(PyObject* obj, const char* target) {
    // None gets its own wording with the value instead of its type name. The first call throws, so
    // the second line is reached just for other objects, for example "'int' object is not an
    // instance of 'str'".
    if (obj == Py_None) type_error(fmt::format("'None' is not an instance of '{}'", target));
    type_error(fmt::format("'{}' object is not an instance of '{}'", type_qualname(obj), target));
}

// ---------------------------------------------------------------------------
// Entry guard

namespace {

// Null until g_panic_once has completed; read it through panic_exception_type(), which creates it
// on demand.
PyObject* g_panic_type = nullptr;
OnceCell g_panic_once;

// Maps an error kind to the interpreter's exception class, as a borrowed reference. The return
// after the switch covers a value outside the listed kinds.
PyObject* kind_type(ErrorKind k) {
    switch (k) {
        case ErrorKind::Type: return PyExc_TypeError;
        case ErrorKind::Value: return PyExc_ValueError;
        case ErrorKind::Overflow: return PyExc_OverflowError;
        case ErrorKind::Index: return PyExc_IndexError;
        case ErrorKind::ZeroDivision: return PyExc_ZeroDivisionError;
        case ErrorKind::NotImplemented: return PyExc_NotImplementedError;
        case ErrorKind::Runtime: return PyExc_RuntimeError;
        case ErrorKind::Key: return PyExc_KeyError;
        case ErrorKind::Memory: return PyExc_MemoryError;
        case ErrorKind::System: return PyExc_SystemError;
    }
    return PyExc_RuntimeError;
}

[[noreturn]] void abort_at_boundary() {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
}

// Leaves an exception pending in either case: if the message string cannot be created, the
// interpreter's own error from that attempt stands in for the panic.
void raise_panic(const std::string& msg) {
    PyObject* tp = panic_exception_type();
    PyObject* text = PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size()));
    if (text == nullptr) return;
    PyErr_SetObject(tp, text);
    // PyErr_SetObject takes its own reference, so the one created here has to be given up.
    Py_DECREF(text);
}

}  // namespace

PyObject* panic_exception_type() {
    // If creating the class throws, the cell goes back to empty and a later call tries again, so
    // g_panic_type is not returned null.
    g_panic_once.run([] {
        g_panic_type = check(PyErr_NewExceptionWithDoc(
            BIND_MODULE_PREFIX ".PanicException",
            "An internal fault of the native module. It derives from BaseException so that\n"
            "handlers for Exception do not catch it; its argument is the fault's message.",
            PyExc_BaseException, nullptr));
    });
    return g_panic_type;
}

// Has to be called from inside a catch handler, because the bare rethrow needs a current exception
// to sort by type. The inner try picks the Python error; the outer one catches whatever the
// conversion itself throws, which could not leave a noexcept function anyway.
void set_error_from_current_exception() noexcept {
    try {
        try {
            throw;
        } catch (const PyErrorSet&) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        } catch (const Error& e) {
            PyErr_SetString(kind_type(e.kind), e.message.c_str());
        } catch (const Panic& e) {
            raise_panic(e.message);
        } catch (const std::bad_alloc&) {
            // bad_alloc and length_error derive from std::exception, so their handlers must stay
            // above the general one or they would turn into plain panics with the library's text.
            PyErr_NoMemory();
        } catch (const std::length_error&) {
            // Standard containers throw length_error for an impossible size; it gets the same
            // message as checked_mul and checked_bytes.
            raise_panic("capacity overflow");
        } catch (const std::exception& e) {
            raise_panic(e.what());
        } catch (...) {
            raise_panic("native code raised an unknown fault");
        }
    } catch (...) {
        // A fault while turning a fault into an exception cannot be reported.
        abort_at_boundary();
    }
}

// ---------------------------------------------------------------------------
// One-time initialisation

namespace {
// One mutex and one condition variable serve all cells. A wake-up may therefore concern another
// cell, which is why waiters test their own state and finishers notify everyone.
std::mutex g_once_mutex;
std::condition_variable_any g_once_cv;
unsigned long this_thread_key() {
    // Setting the low bit makes the key nonzero, so it cannot equal the 0 that owner_ holds while
    // nobody is initialising.
    return static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1);
}
}  // namespace

// The state goes from 0 to 1 when a thread claims the cell, then to 2 on success or back to 0 on
// failure. Callers that find 1 wait and loop: they return if it became 2, or compete to run their
// own init if it became 0. The caller must hold the interpreter lock, since waiting releases it.
void OnceCell::run(const std::function<void()>& init) {
    for (;;) {
        int s = state_.load(std::memory_order_acquire);
        // The acquire load pairs with the release store of 2, so a thread returning here sees
        // everything init wrote.
        if (s == 2) return;
        if (s == 0) {
            int expected = 0;
            // Losing the exchange means another thread claimed the cell in between; going round
            // again reads the new state.
            if (!state_.compare_exchange_strong(expected, 1)) continue;
            owner_.store(this_thread_key());
            try {
                init();
            } catch (...) {
                {
                    // The state changes under the mutex so that a waiter cannot test it, see 1,
                    // and then miss the notification before it sleeps. The owner is cleared first,
                    // while the cell still counts as running.
                    std::lock_guard<std::mutex> lock(g_once_mutex);
                    owner_.store(0);
                    state_.store(0, std::memory_order_release);
                }
                g_once_cv.notify_all();
                throw;
            }
            {
                std::lock_guard<std::mutex> lock(g_once_mutex);
                owner_.store(0);
                state_.store(2, std::memory_order_release);
            }
            g_once_cv.notify_all();
            return;
        }
        // A thread whose init calls run() on the same cell would wait for itself for good, so it
        // panics instead. This must come before the interpreter lock is released, because raising
        // needs it.
        if (owner_.load() == this_thread_key()) panic("one-time initialisation re-entered");
        // Another thread is initialising: wait without the interpreter lock,
        // since the initialiser may need it (imports).
        PyThreadState* ts = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(g_once_mutex);
            g_once_cv.wait(lock, [&] { return state_.load(std::memory_order_acquire) != 1; });
        }
        // The inner scope has already unlocked g_once_mutex, so a thread does not hold that mutex
        // while it waits for the interpreter lock.
        PyEval_RestoreThread(ts);
    }
}

// ---------------------------------------------------------------------------
// Signatures

namespace {

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\n' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\n' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// Splits "a, b=(1, 2), c='x,y'" at top-level commas.
std::vector<std::string> split_params(std::string_view s) {
    // A comma splits when it is outside quotes and at bracket depth 0. Brackets inside quotes are
    // not counted, so a default such as '(' leaves the depth alone.
    std::vector<std::string> out;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The piece after the last comma is kept if non-empty, so an empty parameter list gives no
    // entries and a trailing comma adds none.
    std::string last = trim(s.substr(start));
    if (!last.empty()) out.push_back(last);
    return out;
}

// Evaluates a default's source text with Python's ast.literal_eval, which accepts literals but not
// names or calls. The function is looked up once and its reference kept; a failed lookup leaves fn
// null and is retried. Returns a new reference.
PyObject* literal_eval(const std::string& text) {
    static PyObject* fn = nullptr;
    if (fn == nullptr) {
        PyObject* ast = check(PyImport_ImportModule("ast"));
        fn = PyObject_GetAttrString(ast, "literal_eval");
        Py_DECREF(ast);
        check(fn);
    }
    Ref src = Ref::steal(check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
    return check(PyObject_CallFunctionObjArgs(fn, src.get(), nullptr));
}

}  // namespace

// Fills the signature from the docstring's first line. For "f(a, b=1)\n--\n\n" params becomes {a,
// b}, required 1 and defaults {null, 1}. Repeated calls return at once after a success.
void Signature::parse(const char* doc, const char* cls, bool constructor) {
    if (parsed) return;
    std::string_view d(doc);
    size_t open = d.find('(');
    // The end is found by the parenthesis together with the marker line after it, so parentheses
    // inside defaults do not end the list early.
    size_t close = d.find(")\n--");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        panic("docstring lacks a text signature: {}", std::string(d.substr(0, 60)));
    std::string fn_name = trim(d.substr(0, open));
    name = constructor ? "__new__" : fn_name;
    display = cls ? fmt::format("{}.{}()", cls, name) : fmt::format("{}()", name);
    // An earlier attempt may have thrown halfway, so the lists start again from empty.
    params.clear();
    defaults.clear();
    required = 0;
    for (const std::string& p : split_params(d.substr(open + 1, close - open - 1))) {
        // "$self"-style entries and the "/" and "*" markers are dropped, so bind_vector accepts
        // each remaining parameter by position or by keyword.
        if (p.empty() || p[0] == '$' || p == "/" || p == "*") continue;
        size_t eq = p.find('=');
        if (eq == std::string::npos) {
            // Required parameters have to form a prefix, because bind_vector treats indexes below
            // `required` as mandatory and fills the rest from defaults. A default of None is a
            // real object, so a null entry does mean required.
            if (!defaults.empty() && defaults.back() != nullptr) panic("required parameter after a default: {}", p);
            params.push_back(p);
            defaults.push_back(nullptr);
            ++required;
        } else {
            params.push_back(trim(std::string_view(p).substr(0, eq)));
            defaults.push_back(literal_eval(trim(std::string_view(p).substr(eq + 1))));
        }
    }
    // Matches Args::kMaxParams, the fixed size of the slots_ array that bind_vector writes without
    // a further bound check.
    if (params.size() > 40) panic("too many parameters in {}", display);
    // Sized like params so that slot() can index it with the same position.
    asked_as.assign(params.size(), nullptr);
    parsed = true;
}

int Signature::index_of(const char* param) const {
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i] == param) return static_cast<int>(i);
    return -1;
}

// ---------------------------------------------------------------------------
// Argument binding

namespace {

// Builds the list in the interpreter's style: two names give "'a' and 'b'", three give "'a', 'b'
// and 'c'".
std::string join_missing(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += (i + 1 == names.size()) ? " and " : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// Lengths are compared before the bytes, so memcmp stays inside both buffers. A key that cannot be
// encoded as UTF-8 raises the Python error instead of counting as different.
bool unicode_equals(PyObject* s, const std::string& text) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s, &n);
    if (u == nullptr) throw_python_error();
    return static_cast<size_t>(n) == text.size() && std::memcmp(u, text.data(), text.size()) == 0;
}

std::string unicode_text(PyObject* s) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s, &n);
    if (u == nullptr) throw_python_error();
    // Copies by length, so embedded null characters survive.
    return std::string(u, static_cast<size_t>(n));
}

}  // namespace

// Expects the vectorcall layout: nargs positional values, then one value per name in kwnames, in
// the same order. For f(1, b=2) nargs is 1, kwnames is ("b",) and args[1] holds 2. The slots take
// borrowed references, so the caller's objects must outlive this Args.
void Args::bind_vector(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const size_t n = sig_.params.size();
    for (size_t i = 0; i < n; ++i) slots_[i] = nullptr;
    // Checked before anything is copied, since surplus positional arguments would run past the
    // used part of slots_.
    if (static_cast<size_t>(nargs) > n) {
        std::string msg;
        if (sig_.required == n)
            msg = fmt::format("{} takes {} positional arguments but {} {} given", sig_.display, n, nargs,
                              nargs == 1 ? "was" : "were");
        else
            msg = fmt::format("{} takes from {} to {} positional arguments but {} {} given", sig_.display,
                              sig_.required, n, nargs, nargs == 1 ? "was" : "were");
        type_error(msg);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots_[i] = args[i];
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GetItem(kwnames, k);
            int found = -1;
            for (size_t i = 0; i < n; ++i)
                if (unicode_equals(key, sig_.params[i])) {
                    found = static_cast<int>(i);
                    break;
                }
            if (found < 0)
                type_error(fmt::format("{} got an unexpected keyword argument '{}'", sig_.display, unicode_text(key)));
            // A filled slot means the parameter came by position or by an earlier keyword, as in
            // f(1, a=2) where a is the first parameter.
            if (slots_[found] != nullptr)
                type_error(fmt::format("{} got multiple values for argument '{}'", sig_.display, unicode_text(key)));
            slots_[found] = args[nargs + k];
        }
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < sig_.required; ++i)
        if (slots_[i] == nullptr) missing.push_back(sig_.params[i]);
    if (!missing.empty())
        type_error(fmt::format("{} missing {} required positional argument{}: {}", sig_.display, missing.size(),
                               missing.size() == 1 ? "" : "s", join_missing(missing)));
    // Defaults are filled in last; earlier they would look like supplied values and trigger the
    // duplicate check. The slot points at the signature's own object, shared between calls.
    for (size_t i = sig_.required; i < n; ++i)
        if (slots_[i] == nullptr) slots_[i] = sig_.defaults[i];
}

Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : sig_(sig) {
    bind_vector(args, nargs, kwnames);
}

Args::Args(const Signature& sig, PyObject* tuple, PyObject* kwargs) : sig_(sig) {
    // Constructors arrive as (tuple, dict): lay them out as a vector call.
    Py_ssize_t nargs = tuple ? PyTuple_Size(tuple) : 0;
    // Holds borrowed pointers: positional values stay alive through the tuple, keyword values
    // through the dict.
    std::vector<PyObject*> vec;
    for (Py_ssize_t i = 0; i < nargs; ++i) vec.push_back(PyTuple_GetItem(tuple, i));
    Ref names;
    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
        names = Ref::steal(check(PyTuple_New(PyDict_Size(kwargs))));
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyTuple_SetItem steals a reference while PyDict_Next lends one, hence the increment.
            Py_INCREF(key);
            PyTuple_SetItem(names.get(), k++, key);
            vec.push_back(value);
        }
    }
    bind_vector(vec.data(), nargs, names.get());
}

// Finds a parameter's index, trying the next one in order first: by pointer against the literal
// seen last time, then by text, which records the pointer for later calls. Requests out of order
// fall back to a search by name, and next_slot_ continues after the match.
int Args::slot(const char* name) {
    if (next_slot_ < static_cast<int>(sig_.params.size())) {
        const char*& seen = sig_.asked_as[next_slot_];
        if (seen == name) return next_slot_++;
        if (sig_.params[next_slot_] == name) {
            seen = name;
            return next_slot_++;
        }
    }
    int i = sig_.index_of(name);
    next_slot_ = i + 1;
    if (i < 0) panic("{} has no parameter '{}'", sig_.display, name);
    return i;
}

PyObject* Args::object(const char* name) { return slots_[slot(name)]; }

void add_processing_note(const char* name) noexcept {
    // Takes the exception out of the interpreter, so the calls below run with no error pending; it
    // is put back at the end whether or not the note could be attached.
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) return;
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
    if (note != nullptr) {
        PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
        if (r == nullptr) PyErr_Clear();  // no add_note: the note is omitted
        Py_XDECREF(r);
        Py_DECREF(note);
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
}

void Args::add_note(const char* name) noexcept { add_processing_note(name); }

// ---------------------------------------------------------------------------
// Scalar conversions

namespace {

// PyNumber_Index accepts integer-like objects such as NumPy integers and refuses floats with
// TypeError. A negative or too large value raises OverflowError.
uint64_t to_u64(PyObject* o) {
    Ref idx = Ref::steal(check(PyNumber_Index(o)));
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // The all-ones result is both the error marker and the valid value 2^64 - 1, so the pending
    // error decides between them.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet();
    return v;
}

int64_t to_i64(PyObject* o) {
    Ref idx = Ref::steal(check(PyNumber_Index(o)));
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet();
    return v;
}

[[noreturn]] void narrow_overflow() { overflow_error("out of range integral type conversion attempted"); }

// Recognises NumPy's boolean scalar by its type's module and name, under either spelling, without
// needing the NumPy C API. A type without a readable module counts as not NumPy.
bool is_numpy_bool(PyObject* o) {
    PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__");
    if (mod == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool is_numpy = PyUnicode_Check(mod) && PyUnicode_CompareWithASCIIString(mod, "numpy") == 0;
    Py_DECREF(mod);
    if (!is_numpy) return false;
    std::string q = type_qualname(o);
    return q == "bool_" || q == "bool";
}

}  // namespace

uint64_t Args::u64(const char* name) {
    return convert(name, [](PyObject* o) { return to_u64(o); });
}
int64_t Args::i64(const char* name) {
    return convert(name, [](PyObject* o) { return to_i64(o); });
}
uint32_t Args::u32(const char* name) {
    return convert(name, [](PyObject* o) {
        uint64_t v = to_u64(o);
        // Values are read at 64 bits and then range-checked, so 2^32 raises OverflowError instead
        // of being cut to 0. The other narrow conversions work the same way.
        if (v > UINT32_MAX) narrow_overflow();
        return static_cast<uint32_t>(v);
    });
}
int32_t Args::i32(const char* name) {
    return convert(name, [](PyObject* o) {
        int64_t v = to_i64(o);
        if (v < INT32_MIN || v > INT32_MAX) narrow_overflow();
        return static_cast<int32_t>(v);
    });
}
uint16_t Args::u16(const char* name) {
    return convert(name, [](PyObject* o) {
        uint64_t v = to_u64(o);
        if (v > UINT16_MAX) narrow_overflow();
        return static_cast<uint16_t>(v);
    });
}
uint8_t Args::u8(const char* name) {
    return convert(name, [](PyObject* o) {
        uint64_t v = to_u64(o);
        if (v > UINT8_MAX) narrow_overflow();
        return static_cast<uint8_t>(v);
    });
}
double Args::f64(const char* name) {
    return convert(name, [](PyObject* o) {
        double v = PyFloat_AsDouble(o);
        // -1.0 is a legal argument as well as the error marker, so the pending error is checked
        // too.
        if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet();
        return v;
    });
}
bool Args::boolean(const char* name) {
    return convert(name, [](PyObject* o) {
        // Truthiness is not enough: an integer 1 or a non-empty list is refused with TypeError.
        if (PyBool_Check(o)) return o == Py_True;
        if (is_numpy_bool(o)) return check(PyObject_IsTrue(o)) == 1;
        not_an_instance(o, "bool");
    });
}
std::string Args::str(const char* name) {
    return convert(name, [](PyObject* o) {
        if (!PyUnicode_Check(o)) not_an_instance(o, "str");
        return unicode_text(o);
    });
}
std::string_view Args::bytes(const char* name) {
    return convert(name, [](PyObject* o) {
        // The returned view points into the bytes object without copying, so it must not be used
        // after that object is gone.
        if (!PyBytes_Check(o)) not_an_instance(o, "bytes");
        char* data = nullptr;
        Py_ssize_t n = 0;
        check(PyBytes_AsStringAndSize(o, &data, &n));
        return std::string_view(data, static_cast<size_t>(n));
    });
}
std::vector<std::string> Args::str_list(const char* name) {
    return convert(name, [](PyObject* o) {
        // A str is itself a sequence of one-character strings and would otherwise be split into
        // letters, so it is refused first.
        if (PyUnicode_Check(o)) type_error("'str' object cannot be converted to a sequence of str");
        if (!PySequence_Check(o)) not_an_instance(o, "Sequence");
        std::vector<std::string> out;
        Ref it = Ref::steal(check(PyObject_GetIter(o)));
        while (PyObject* item = PyIter_Next(it.get())) {
            Ref held = Ref::steal(item);
            if (!PyUnicode_Check(item)) not_an_instance(item, "str");
            out.push_back(unicode_text(item));
        }
        // PyIter_Next returns null both at the end and on failure; without this test a failing
        // iterator would yield a shortened list.
        if (PyErr_Occurred()) throw PyErrorSet();
        return out;
    });
}
std::optional<uint64_t> Args::opt_u64(const char* name) {
    // is_none already moves next_slot_ past this parameter, so the conversion that follows finds
    // it again through slot()'s search by name and leaves next_slot_ just after it.
    if (is_none(name)) return std::nullopt;
    return u64(name);
}
std::optional<int64_t> Args::opt_i64(const char* name) {
    if (is_none(name)) return std::nullopt;
    return i64(name);
}
std::optional<double> Args::opt_f64(const char* name) {
    if (is_none(name)) return std::nullopt;
    return f64(name);
}

// ---------------------------------------------------------------------------
// Results (scalars and containers)

PyObject* to_py(int64_t v) { return expect(PyLong_FromLongLong(v)); }
PyObject* to_py(uint64_t v) { return expect(PyLong_FromUnsignedLongLong(v)); }
PyObject* to_py(double v) { return expect(PyFloat_FromDouble(v)); }
// Returns a new reference even for the shared True and False objects, so the result can be passed
// to tuple() or list(), which steal their items.
PyObject* py_bool(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
PyObject* none() { return Py_NewRef(Py_None); }
// The text must be valid UTF-8; a decoding failure goes through expect() and ends as a panic, not
// as a UnicodeDecodeError.
PyObject* to_py(std::string_view s) {
    return expect(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Takes over the items' references on failure as well as success, so callers can build items
// inline and must not release them afterwards. A null item stands for a constructor that failed:
// the others are released and its pending error is raised.
PyObject* tuple(std::vector<PyObject*>&& items) {
    for (PyObject* p : items)
        if (p == nullptr) {
            for (PyObject* q : items) Py_XDECREF(q);
            throw_python_error();
        }
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (t == nullptr) {
        for (PyObject* q : items) Py_DECREF(q);
        // Given null, this prints the pending error and panics, so the loop below does not run
        // without a tuple.
        expect(nullptr);
    }
    for (size_t i = 0; i < items.size(); ++i) PyTuple_SetItem(t, static_cast<Py_ssize_t>(i), items[i]);
    return t;
}
PyObject* tuple(std::initializer_list<PyObject*> items) { return tuple(std::vector<PyObject*>(items)); }

// Follows the same ownership rules as tuple(): items are consumed on success and on failure, and a
// null item raises the pending error.
PyObject* list(std::vector<PyObject*>&& items) {
    for (PyObject* p : items)
        if (p == nullptr) {
            for (PyObject* q : items) Py_XDECREF(q);
            throw_python_error();
        }
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (l == nullptr) {
        for (PyObject* q : items) Py_DECREF(q);
        expect(nullptr);
    }
    for (size_t i = 0; i < items.size(); ++i) PyList_SetItem(l, static_cast<Py_ssize_t>(i), items[i]);
    return l;
}

}  // namespace bind
