// vorn_core.dataset: the read-only training and validation arrays of one table.
#include "dataset.hpp"
#include "py/unlocked.hpp"

namespace vorn {
namespace {

// The six array attributes in one order, used for setting, freezing, checksums, __setstate__ and
// the get_dataset_<name> getters; the arrays[] list in dataset_init must stay in this same order.
const char* const ARRAYS[] = {"x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"};

// Every argument but self defaults to None and history to an empty list; only a missing x_train is
// rejected.
VORN_SIGNATURE(InitArgs, (self), (x_train, .none()), (y_train, .none()), (protected_train, .none()), (x_valid, .none()),
               (y_valid, .none()), (protected_valid, .none()), (col, .none()), (distances_train, .none()),
               (indices_train, .none()), (distances_valid, .none()), (indices_valid, .none()),
               (history, .d(py::list())), (name, .none()));
VORN_SIGNATURE(ColumnArgs, (self), (name));

// hash(array.tobytes()), without the copy when the array's memory already is
// its row-major bytes.
py::object checksum_of(py::handle array) {
    // Only ndarrays try the zero-copy path; any other object goes straight to tobytes().
    if (is_ndarray(array)) {
        Py_buffer view;
        // A C-contiguous request fails for Fortran-ordered or strided arrays, whose raw memory is
        // not their row-major bytes.
        if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS) == 0) {
            const Py_hash_t h = unlocked(view.len, [&] { return _Py_HashBytes(view.buf, view.len); });
            PyBuffer_Release(&view);
            return py::int_(h);
        }
        // Only Exception subclasses mean "not contiguous" and are cleared; anything else
        // propagates.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();  // not contiguous: the bytes come from tobytes()
    }
    py::object bytes = array.attr("tobytes")();
    Py_hash_t h = PyObject_Hash(bytes.ptr());  // a bytes hash: the same as _Py_HashBytes above
    if (h == -1) throw py::error_already_set();
    return py::int_(h);
}

// Keeps the order of `names` and each repeat in it, dropping entries absent from `features`.
py::list keep_features(py::handle names, py::handle features) {
    py::list kept;
    for (py::handle name : names)
        if (contains(features, name)) kept.append(name);
    return kept;
}

// The first MAX_FEATURES feature columns, with the column lists cut to match.
void keep_first_features(py::object& x_train, py::object& x_valid, py::handle col, py::handle max_features) {
    // The slices are [:, :max_features]; for example, with MAX_FEATURES 15 and 20 columns, columns
    // 0 to 14 stay.
    py::slice all = py::slice(py::none(), py::none(), py::none());
    py::slice first(py::none(), max_features, py::none());
    x_train = x_train[py::make_tuple(all, first)];
    x_valid = x_valid[py::make_tuple(all, first)];
    // features_col is cut by the same slice, so a name's position still indexes its column in both
    // arrays.
    col["features_col"] = col["features_col"][first];
    // cat_col and cont_col are filtered after features_col is cut, so names of dropped columns
    // leave them too.
    col["cat_col"] = keep_features(col["cat_col"], col["features_col"]);
    col["cont_col"] = keep_features(col["cont_col"], col["features_col"]);
    global("print")(
        "The training dataset has more than 15 features. "
        "We included only the first 15 features in the dataset");
}

py::object dataset_init(Args& a) {
    using A = InitArgs;
    py::handle self = a[A::self];
    py::object x_train = a.obj(A::x_train), x_valid = a.obj(A::x_valid);
    py::handle col = a[A::col];
    if (x_train.is_none())
        // the run of blanks is part of the message
        raise(PyExc_ValueError,
              "DatasetLoader class is attempting to make an                 instance of Dataset class without x_train");
    py::object max_features = global("MAX_FEATURES");
    py::object width = x_train.attr("shape")[py::int_(1)];
    // PyObject_RichCompareBool returns -1 on error, 1 when the width exceeds MAX_FEATURES, and 0
    // otherwise.
    int wide = PyObject_RichCompareBool(width.ptr(), max_features.ptr(), Py_GT);
    if (wide < 0) throw py::error_already_set();
    // Training and validation features are cut together so their columns stay aligned.
    if (wide) keep_first_features(x_train, x_valid, col, max_features);

    py::object arrays[6] = {x_train, a.obj(A::y_train), a.obj(A::protected_train),
                            x_valid, a.obj(A::y_valid), a.obj(A::protected_valid)};
    for (int i = 0; i < 6; ++i) self.attr(ARRAYS[i]) = arrays[i];
    self.attr("col") = col;
    // The writeable flag is cleared on the objects passed in, so the caller's arrays also become
    // read-only.
    for (auto& arr : arrays) arr.attr("flags").attr("writeable") = false;
    self.attr("distances_train") = a[A::distances_train];
    self.attr("indices_train") = a[A::indices_train];
    self.attr("distances_valid") = a[A::distances_valid];
    self.attr("indices_valid") = a[A::indices_valid];
    // Each construction gets a fresh uuid4, so two datasets built from identical arrays still
    // differ by id.
    py::object id = global("uuid").attr("uuid4")();
    self.attr("id") = id;
    py::dict checksum;
    self.attr("checksum") = checksum;
    // Checksums are taken from the stored attributes, after the cut and the freezing.
    for (const char* name : ARRAYS) checksum[name] = checksum_of(self.attr(name));
    self.attr("name") = a[A::name];
    // The parent's history list is copied before appending, so the parent's lineage is left
    // unchanged while this dataset's list gains its own (id, name, checksum) entry.
    py::object history = a[A::history].attr("copy")();
    history.attr("append")(py::make_tuple(id, a[A::name], checksum));
    self.attr("history") = history;
    return py::none();
}

// np.where on the equality mask gives matching positions, and [0][0] takes the first one. For
// example, features ['a','b','c'] and name 'b' give mask [F,T,F], position 1, and x[:, 1]. A name
// not present leaves an empty result, and indexing it raises IndexError.
py::object get_column(Args& a) {
    py::handle self = a[ColumnArgs::self];
    py::object features = self.attr("col")["features_col"];
    py::object same = steal(PyObject_RichCompare(features.ptr(), a[ColumnArgs::name].ptr(), Py_EQ));
    py::object position = global("np").attr("where")(same)[py::int_(0)][py::int_(0)];
    py::tuple column = py::make_tuple(py::slice(py::none(), py::none(), py::none()), position);
    return py::make_tuple(self.attr("x_train")[column], self.attr("x_valid")[column]);
}

VORN_SIGNATURE(SetStateArgs, (self), (state));

// Unpickled and deep-copied datasets hold new arrays: they are read-only like
// the ones the constructor froze.
py::object dataset_setstate(Args& a) {
    // Non-dict states are refused before any attribute is touched.
    py::handle state = a[SetStateArgs::state];
    if (!PyDict_Check(state.ptr()))
        raise(PyExc_TypeError, std::string("Dataset state must be a dict, got ") + Py_TYPE(state.ptr())->tp_name);
    // Every key of the state becomes an attribute, including keys outside ARRAYS.
    a[SetStateArgs::self].attr("__dict__").attr("update")(state);
    for (const char* name : ARRAYS) {
        // A missing key yields NULL without setting an error, so absent arrays are skipped.
        PyObject* array = PyDict_GetItemString(state.ptr(), name);  // borrowed
        // Only ndarray entries are frozen; None or other values stay as given.
        if (array && py::isinstance(array, global("np").attr("ndarray")))
            py::reinterpret_borrow<py::object>(array).attr("flags").attr("writeable") = false;
    }
    return py::none();
}

Impl getter(const char* attribute) {
    // The lambda stores the char pointer, so `attribute` must outlive the method; ARRAYS entries
    // and the literals used here are static.
    return [attribute](Args& a) -> py::object { return a[SelfArgs::self].attr(attribute); };
}

void self_method(ClassBuilder& cb, const std::string& name, Impl impl, const char* doc = nullptr) {
    cb.method({.name = name, .doc = doc, .params = SelfArgs::params(), .impl = std::move(impl)});
}

Impl col_getter(const char* key) {
    // Reads self.col on each call, so a replaced col dict is seen.
    return [key](Args& a) -> py::object { return a[SelfArgs::self].attr("col")[key]; };
}

}  // namespace

// Empty handles become None; distances and indices are not passed, so they take their None
// defaults.
py::object make_dataset(py::handle dataset_class, const DatasetParts& parts) {
    auto or_none = [](const py::object& v) -> py::object { return v ? v : py::none(); };
    py::dict kw;
    kw["x_train"] = or_none(parts.x_train);
    kw["y_train"] = or_none(parts.y_train);
    kw["protected_train"] = or_none(parts.protected_train);
    kw["x_valid"] = or_none(parts.x_valid);
    kw["y_valid"] = or_none(parts.y_valid);
    kw["protected_valid"] = or_none(parts.protected_valid);
    kw["col"] = or_none(parts.col);
    // Without a parent history, a new list is used, so the dataset's lineage starts with its own
    // entry.
    kw["history"] = parts.history ? parts.history : py::list();
    kw["name"] = or_none(parts.name);
    return dataset_class(**kw);
}

namespace {

void body(py::module_ m) {
    // These module attributes are what global() resolves when the methods run.
    m.attr("uuid") = import("uuid");
    m.attr("np") = numpy();
    m.attr("MAX_FEATURES") = py::int_(15);

    ClassBuilder cb(m, "Dataset");
    cb.doc(R"(Training and validation rows of one table, with column names and lineage.

The six data arrays are made read-only in place. At most 15 feature columns
are kept: with more, the first 15 are kept and a notice is printed.)");
    cb.method({.name = "__init__", .params = InitArgs::params(m), .impl = dataset_init});
    self_method(cb, "get_dataset_column_names", col_getter("features_col"),
                "Names of the feature columns, in the column order of the feature arrays.");
    cb.method({.name = "get_dataset_column",
               .doc = "The column of feature `name` as the pair (training column, validation column).",
               .params = ColumnArgs::params(m),
               .impl = get_column});
    self_method(cb, "get_dataset_cat_col", col_getter("cat_col"), "Names of the categorical columns.");
    self_method(cb, "get_dataset_cont_col", col_getter("cont_col"), "Names of the continuous columns.");
    // This adds get_dataset_x_train through get_dataset_protected_valid, one plain attribute
    // getter each.
    for (const char* name : ARRAYS) {
        std::string method = std::string("get_dataset_") + name;
        self_method(cb, method, getter(name));
    }
    // __setstate__ refreezes arrays restored by pickling or deep copying.
    cb.method({.name = "__setstate__", .params = SetStateArgs::params(m), .impl = dataset_setstate});
    self_method(cb, "get_dataset_history", getter("history"));
    self_method(cb, "get_dataset_id", getter("id"));
    self_method(cb, "get_dataset_checksum", getter("checksum"));
    cb.build();
}

ModuleRegistrar reg("vorn_core.dataset", body);

}  // namespace
}  // namespace vorn
