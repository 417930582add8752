// Class type objects built from specs, instance borrows, and module building.
#include "binding.hpp"

#ifndef BIND_SYS_MODULES
#error "BIND_SYS_MODULES must say whether submodules are entered in sys.modules"
#endif

namespace bind {

// ---------------------------------------------------------------------------
// Classes

PyTypeObject* ClassBase::type() {
    // Once the build has finished, the cached pointer is returned directly; later calls never
    // reach the push_back calls below, which must happen once.
    if (once_.done()) return type_;
    once_.run([this] {
        // A class that names no module lives in "builtins", as the interpreter
        // reports for unqualified type names.
        qualified_ = fmt::format("{}.{}", module_ ? module_ : "builtins", name_);
        // CPython scans both tables up to a zeroed entry. The sentinels go in before data() is
        // taken below, since a push_back may move the vector's storage.
        getset_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
        methods_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        std::vector<PyType_Slot> slots;
        slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_fn())});
        slots.push_back({Py_tp_doc, const_cast<char*>(doc_)});
        // The type's descriptors keep pointing into getset_ and methods_, so neither vector may
        // change or die while the type lives.
        slots.push_back({Py_tp_getset, getset_.data()});
        slots.push_back({Py_tp_methods, methods_.data()});
        if (ctor_) slots.push_back({Py_tp_new, reinterpret_cast<void*>(ctor_)});
        slots.push_back({0, nullptr});
        unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
        // With no constructor there is no tp_new slot, and this flag makes a call of the type from
        // Python raise TypeError.
        if (!ctor_) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
        // The basic size covers the state as well: it starts state_offset() bytes into the object
        // and takes state_size() bytes.
        PyType_Spec spec{qualified_.c_str(), static_cast<int>(state_offset() + state_size()), 0, flags, slots.data()};
        PyObject* t = PyType_FromSpec(&spec);
        if (t == nullptr) {
            // Prints the pending Python error first, because the panic message carries only the
            // class name.
            PyErr_WriteUnraisable(nullptr);
            panic("failed to create type object for `{}`", name_);
        }
        type_ = reinterpret_cast<PyTypeObject*>(t);
    });
    return type_;
}

// Returns a new reference whose borrow count is 0. The state area is not constructed here; that is
// left to the caller.
PyObject* ClassBase::alloc_instance() {
    PyTypeObject* tp = type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* obj = alloc(tp, 0);
    if (obj == nullptr) throw_python_error();
    reinterpret_cast<InstanceHeader*>(obj)->borrow = 0;
    return obj;
}

// Reads the type before freeing, since self is gone afterwards. An instance of a heap type owns a
// reference to its type, which is given back last.
void ClassBase::free_instance(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
}

PyObject* ClassBase::getter_trampoline(PyObject* self, void* closure) {
    auto* fn = static_cast<std::function<PyObject*(void*)>*>(closure);
    // The borrow is taken inside guard, so a refused borrow takes the same error path as a failing
    // getter. It is shared and lasts until the getter returns.
    return guard([&]() -> PyObject* {
        InstanceBorrow b(self, false);
        return (*fn)(state_ptr(self));
    });
}

// The count is 0 when free, n for n shared borrows and -1 for an exclusive one. Two readers make
// it 2, and an exclusive request then throws. A refused request leaves the count unchanged, and
// its destructor does not run.
InstanceBorrow::InstanceBorrow(PyObject* self, bool exclusive)
    : h_(reinterpret_cast<InstanceHeader*>(self)), exclusive_(exclusive) {
    if (exclusive) {
        if (h_->borrow != 0) throw Error(ErrorKind::Runtime, "Already borrowed");
        h_->borrow = -1;
    } else {
        if (h_->borrow < 0) throw Error(ErrorKind::Runtime, "Already mutably borrowed");
        ++h_->borrow;
    }
}

InstanceBorrow::~InstanceBorrow() {
    if (exclusive_) h_->borrow = 0;
    else if (h_->borrow > 0) --h_->borrow;
}

// ---------------------------------------------------------------------------
// Modules

void Module::add(const char* name, PyObject* value) {
    // Takes ownership of value before anything can throw, so every exit releases it. A null value
    // means a Python error is already pending.
    Ref held = Ref::steal(value);
    if (value == nullptr) throw_python_error();
    PyObject* all = PyObject_GetAttrString(m_, "__all__");
    Ref all_ref;
    if (all == nullptr) {
        // Only a missing `__all__` leads to a new list; any other lookup error is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
        PyErr_Clear();
        all_ref = Ref::steal(check(PyList_New(0)));
        check(PyObject_SetAttrString(m_, "__all__", all_ref.get()));
    } else {
        all_ref = Ref::steal(all);
        if (!PyList_Check(all)) not_an_instance(all, "list");
    }
    Ref key = Ref::steal(expect(PyUnicode_FromString(name)));
    if (PyList_Append(all_ref.get(), key.get()) < 0) {
        PyErr_Clear();
        panic("could not append __name__ to __all__");
    }
    check(PyObject_SetAttr(m_, key.get(), value));
}

void Module::add_function(PyMethodDef* def) {
    // Bound to the submodule; __module__ is the module's name at this point.
    Ref modname = Ref::steal(check(PyModule_GetNameObject(m_)));
    // The function object keeps the def pointer, so def must outlive it. The new reference passes
    // to add.
    PyObject* fn = check(PyCFunction_NewEx(def, m_, modname.get()));
    add(def->ml_name, fn);
}

void Module::add_class(ClassBase& cls) {
    PyObject* t = reinterpret_cast<PyObject*>(cls.type());
    // type() keeps its own reference and add consumes one, hence the extra reference.
    add(cls.name(), Py_NewRef(t));
}

void add_submodule(Module& parent, const char* short_name, const char* qualified, InitFn init) {
    Ref sub = Ref::steal(check(PyModule_New(short_name)));
    Module m(sub.get());
    // init runs while `__name__` is still the short name, so functions added through add_function
    // record that as their `__module__`. The qualified name is set only afterwards.
    init(m);
    Ref qname = Ref::steal(expect(PyUnicode_FromString(qualified)));
    check(PyObject_SetAttrString(sub.get(), "__name__", qname.get()));
    parent.add(short_name, sub.new_ref());
    if (BIND_SYS_MODULES) {
        Ref sys = Ref::steal(check(PyImport_ImportModule("sys")));
        Ref modules = Ref::steal(check(PyObject_GetAttrString(sys.get(), "modules")));
        // With this entry, an import statement finds the submodule by its qualified name although
        // no file exists for it.
        check(PyObject_SetItem(modules.get(), qname.get(), sub.get()));
    }
}

void add_named_submodule(Module& parent, const char* short_name, InitFn init) {
    std::string qualified = fmt::format("{}.{}", BIND_MODULE_PREFIX, short_name);
    add_submodule(parent, short_name, qualified.c_str(), init);
}

int exec_module(PyObject* module, void (*body)(Module&)) noexcept {
    // The None result only signals success. A null result becomes -1, which tells the interpreter
    // that an exception is set.
    PyObject* r = guard([&]() -> PyObject* {
        if (module == nullptr) throw_python_error();
        if (!PyModule_Check(module)) not_an_instance(module, "module");
        Module m(module);
        body(m);
        m.add("__version__", expect(PyUnicode_FromString("0.1.0")));
        return Py_NewRef(Py_None);
    });
    if (r == nullptr) return -1;
    Py_DECREF(r);
    return 0;
}

}  // namespace bind
