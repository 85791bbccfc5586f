// vorn_core.dataset: the read-only training and validation arrays of one table.
#include "dataset.hpp"

namespace vorn {
namespace {

constexpr long MAX_FEATURES = 15;
const char* const ARRAYS[] = {"x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"};

Ref np_, uuid4_, ndarray;

// hash(array.tobytes()), without the copy when the array's memory already is
// its row-major bytes.
py::object checksum_of(py::handle array) {
    if (Py_TYPE(array.ptr()) == (PyTypeObject*)ndarray.ptr()) {
        Py_buffer view;
        if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS) == 0) {
            Py_hash_t h;
            {
                py::gil_scoped_release nogil;
                h = _Py_HashBytes(view.buf, view.len);
            }
            PyBuffer_Release(&view);
            return py::int_(h);
        }
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();  // not contiguous: the bytes come from tobytes()
    }
    py::object bytes = array.attr("tobytes")();
    Py_hash_t h = PyObject_Hash(bytes.ptr());
    if (h == -1) throw py::error_already_set();
    return py::int_(h);
}

py::list keep_features(py::handle names, py::handle features) {
    py::list kept;
    for (py::handle name : names) {
        int in = PySequence_Contains(features.ptr(), name.ptr());
        if (in < 0) throw py::error_already_set();
        if (in) kept.append(name);
    }
    return kept;
}

py::object dataset_init(Args& a) {
    py::handle self = a[0];
    py::object x_train = a.obj(1), x_valid = a.obj(4);
    py::handle col = a[7];
    if (x_train.is_none())
        raise(PyExc_ValueError,
              "DatasetLoader class is attempting to make an                 instance of Dataset class without x_train");
    py::object width = x_train.attr("shape")[py::int_(1)];
    int wide = PyObject_RichCompareBool(width.ptr(), py::int_(MAX_FEATURES).ptr(), Py_GT);
    if (wide < 0) throw py::error_already_set();
    if (wide) {
        py::tuple first = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                         py::slice(py::none(), py::int_(MAX_FEATURES), py::none()));
        x_train = x_train[first];
        x_valid = x_valid[first];
        col["features_col"] = col["features_col"][py::slice(py::none(), py::int_(MAX_FEATURES), py::none())];
        col["cat_col"] = keep_features(col["cat_col"], col["features_col"]);
        col["cont_col"] = keep_features(col["cont_col"], col["features_col"]);
        builtin("print")("The training dataset has more than 15 features. "
                         "We included only the first 15 features in the dataset");
    }
    py::object arrays[6] = {x_train, a.obj(2), a.obj(3), x_valid, a.obj(5), a.obj(6)};
    for (int i = 0; i < 6; ++i) self.attr(ARRAYS[i]) = arrays[i];
    self.attr("col") = col;
    for (auto& arr : arrays) arr.attr("flags").attr("writeable") = false;
    self.attr("distances_train") = a[8];
    self.attr("indices_train") = a[9];
    self.attr("distances_valid") = a[10];
    self.attr("indices_valid") = a[11];
    py::object id = uuid4_.get()();
    self.attr("id") = id;
    py::dict checksum;
    self.attr("checksum") = checksum;
    for (const char* name : ARRAYS) checksum[name] = checksum_of(self.attr(name));
    self.attr("name") = a[13];
    py::object history = a[12].attr("copy")();
    history.attr("append")(py::make_tuple(id, a[13], checksum));
    self.attr("history") = history;
    return py::none();
}

py::object get_column(Args& a) {
    py::handle self = a[0];
    py::object features = self.attr("col")["features_col"];
    py::object equal = py::reinterpret_steal<py::object>(PyObject_RichCompare(features.ptr(), a[1].ptr(), Py_EQ));
    if (!equal) throw py::error_already_set();
    py::object position = np_.get().attr("where")(equal)[py::int_(0)][py::int_(0)];
    py::tuple column = py::make_tuple(py::slice(py::none(), py::none(), py::none()), position);
    return py::make_tuple(self.attr("x_train")[column], self.attr("x_valid")[column]);
}

Impl getter(const char* attribute) {
    return [attribute](Args& a) -> py::object { return a[0].attr(attribute); };
}

Impl col_getter(const char* key) {
    return [key](Args& a) -> py::object { return a[0].attr("col")[key]; };
}

}  // namespace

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
    kw["history"] = parts.history ? parts.history : py::list();
    kw["name"] = or_none(parts.name);
    return dataset_class(**kw);
}

namespace {

void body(py::module_ m) {
    py::object uuid = import("uuid");
    m.attr("uuid") = uuid;
    uuid4_.set(uuid.attr("uuid4"));
    np_.set(import("numpy"));
    m.attr("np") = np_.get();
    ndarray.set(np_.get().attr("ndarray"));
    m.attr("MAX_FEATURES") = py::int_(MAX_FEATURES);

    ClassBuilder cb(m, "Dataset");
    cb.doc("Training and validation rows of one table, with column names and lineage.\n\n"
           "The six data arrays are made read-only in place. At most 15 feature columns\n"
           "are kept: with more, the first 15 are kept and a notice is printed.");
    cb.method("__init__",
              {arg("self"), arg("x_train").none(), arg("y_train").none(), arg("protected_train").none(),
               arg("x_valid").none(), arg("y_valid").none(), arg("protected_valid").none(), arg("col").none(),
               arg("distances_train").none(), arg("indices_train").none(), arg("distances_valid").none(),
               arg("indices_valid").none(), arg("history").d(py::list()), arg("name").none()},
              dataset_init);
    cb.method("get_dataset_column_names", {arg("self")}, col_getter("features_col"),
              "Names of the feature columns, in the column order of the feature arrays.");
    cb.method("get_dataset_column", {arg("self"), arg("name")}, get_column,
              "The column of feature `name` as the pair (training column, validation column).");
    cb.method("get_dataset_cat_col", {arg("self")}, col_getter("cat_col"), "Names of the categorical columns.");
    cb.method("get_dataset_cont_col", {arg("self")}, col_getter("cont_col"), "Names of the continuous columns.");
    for (const char* name : ARRAYS) {
        std::string method = std::string("get_dataset_") + name;
        cb.method(method.c_str(), {arg("self")}, getter(name));
    }
    // Unpickled and deep-copied datasets hold new arrays: they are read-only
    // like the ones the constructor froze.
    cb.method("__setstate__", {arg("self"), arg("state")}, [](Args& a) -> py::object {
        if (!PyDict_Check(a[1].ptr()))
            raise(PyExc_TypeError, std::string("Dataset state must be a dict, got ") + Py_TYPE(a[1].ptr())->tp_name);
        a[0].attr("__dict__").attr("update")(a[1]);
        for (const char* name : ARRAYS) {
            PyObject* array = PyDict_GetItemString(a[1].ptr(), name);  // borrowed
            if (array && PyObject_TypeCheck(array, (PyTypeObject*)ndarray.ptr()))
                py::reinterpret_borrow<py::object>(array).attr("flags").attr("writeable") = false;
        }
        return py::none();
    });
    cb.method("get_dataset_history", {arg("self")}, getter("history"));
    cb.method("get_dataset_id", {arg("self")}, getter("id"));
    cb.method("get_dataset_checksum", {arg("self")}, getter("checksum"));
    cb.build();
}

ModuleRegistrar reg("vorn_core.dataset", body);

}  // namespace
}  // namespace vorn
