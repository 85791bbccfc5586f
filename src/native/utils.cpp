// vorn_core.utils: column typing, row splitting, object files, sample data and
// the flagging of biased groups.
#include "utils.hpp"

#include "kernels/distinct.hpp"

#include <cmath>

namespace vorn {
namespace {

Ref np_, pd_, DataFrame, ndarray, train_test_split_, pickle_, resources_, numeric_names, open_;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "buffer formats are read as little-endian");

// Smallest count c with c / n >= 0.001, as the interpreter's true division
// rounds it: a column is categorical by ratio when it has fewer distinct values.
int64_t ratio_limit(int64_t n) {
    int64_t c = std::max<int64_t>(1, (int64_t)std::floor((double)n * 0.001));
    while (c > 1 && (double)(c - 1) / (double)n >= 0.001) --c;
    while ((double)c / (double)n < 0.001) ++c;
    return c;
}

// Distinct values of a one-dimensional numeric array, counted up to `limit`;
// -1 when its element type has no kernel.
int64_t distinct_upto(py::handle array, int64_t limit) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return -1;
    }
    int64_t result = -1;
    const char* f = view.format ? view.format : "B";
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    if (view.ndim == 1 && f[0] && !f[1]) {
        kernels::NumKind kind;
        bool ok = true;
        switch (f[0]) {
            case 'b': case 'h': case 'i': case 'l': case 'q': kind = kernels::NumKind::Signed; break;
            case 'f': case 'd': kind = kernels::NumKind::Float; break;
            default: ok = false;
        }
        if (ok) {
            const char* base = (const char*)view.buf;
            int64_t n = view.shape[0], stride = view.strides[0];
            int itemsize = (int)view.itemsize;
            py::gil_scoped_release nogil;
            result = kernels::count_distinct_upto(base, n, stride, kind, itemsize, limit);
        }
    }
    PyBuffer_Release(&view);
    return result;
}

[[noreturn]] void division_by_zero() { raise(PyExc_ZeroDivisionError, "division by zero"); }

py::object guess_cont_cat_col(Args& a) { return utils::guess_cont_cat(a[0], a[1]); }

py::object split_dataset(Args& a) {
    Py_ssize_t n = PyObject_Length(a[0].ptr());
    if (n < 0) throw py::error_already_set();
    auto parts = utils::split_positions(n, a[1], a[2]);
    return py::make_tuple(py::tuple(parts[0].attr("tolist")()), py::tuple(parts[1].attr("tolist")()),
                          py::tuple(parts[2].attr("tolist")()));
}

py::object open_file(py::handle file, const char* mode) { return open_.get()(file, mode); }

py::object save_obj(Args& a) {
    py::object file = py::reinterpret_steal<py::object>(PyNumber_Add(a[2].ptr(), a[1].ptr()));
    if (!file) throw py::error_already_set();
    file = py::reinterpret_steal<py::object>(PyNumber_Add(file.ptr(), py::str(".pkl").ptr()));
    if (!file) throw py::error_already_set();
    py::object obj = a.obj(0);
    with_context(open_file(file, "wb"), [&](py::object f) -> py::object {
        pickle_.get().attr("dump")(obj, f, py::arg("protocol") = 4);
        return py::none();
    });
    return py::none();
}

py::object load_obj(Args& a) {
    py::object file = py::reinterpret_steal<py::object>(PyNumber_Add(a[0].ptr(), py::str(".pkl").ptr()));
    if (!file) throw py::error_already_set();
    py::object path = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(a[1].ptr(), file.ptr()));
    if (!path) throw py::error_already_set();
    return with_context(open_file(path, "rb"),
                        [](py::object f) -> py::object { return pickle_.get().attr("load")(f); });
}

py::object flag_biased_groups(Args& a) {
    py::dict groups;
    py::object isnan = np_.get().attr("isnan");
    py::object items = a[0].attr("items")();
    for (py::handle item : items) {
        auto kv = unpack(item, 2);
        PyObject* v = kv[1].ptr();
        bool missing;
        if (PyFloat_CheckExact(v)) {
            missing = std::isnan(PyFloat_AS_DOUBLE(v));
        } else {
            int t = PyObject_IsTrue(isnan(kv[1]).ptr());
            if (t < 0) throw py::error_already_set();
            missing = t;
        }
        if (!missing) groups[kv[0]] = kv[1];
    }
    py::object count = py::reinterpret_steal<py::object>(
        PyNumber_Multiply(py::int_(py::len(groups)).ptr(), a[1].ptr()));
    if (!count) throw py::error_already_set();
    count = py::reinterpret_steal<py::object>(PyNumber_Long(count.ptr()));
    if (!count) throw py::error_already_set();
    py::object order = builtin("sorted")(groups, py::arg("key") = groups.attr("get"), py::arg("reverse") = true);
    py::object head = order[py::slice(py::none(), count, py::none())];
    py::list flagged;
    py::int_ zero(0);
    for (py::handle label : head) {
        int gt = PyObject_RichCompareBool(groups[label].ptr(), zero.ptr(), Py_GT);
        if (gt < 0) throw py::error_already_set();
        if (gt) flagged.append(label);
    }
    return std::move(flagged);
}

py::object load_sample(Args& a) {
    // Only a plain text name: the path is built by `+`, which an object of
    // another type (or a str subclass) could turn into any path. A subclass
    // is copied into a plain str first.
    if (!PyUnicode_Check(a[0].ptr()))
        raise(PyExc_TypeError, std::string("load_sample() argument 'filename' must be str, not ") +
                                   Py_TYPE(a[0].ptr())->tp_name);
    py::object filename = steal(PyUnicode_FromObject(a[0].ptr()));
    bool path_like = PyUnicode_GET_LENGTH(filename.ptr()) == 0 || equal(filename, py::str("."));
    for (const char* part : {"/", "\\", ".."}) path_like = path_like || contains(filename, py::str(part));
    if (path_like)
        raise(PyExc_ValueError, "'filename' must be the name of a sample data set, not a path: " +
                                    py::repr(filename).cast<std::string>());
    py::object root = resources_.get().attr("files")("vorn_core");
    auto resource = [&](py::handle name) {
        py::object rel = py::reinterpret_steal<py::object>(PyNumber_Add(py::str("sample_data/").ptr(), name.ptr()));
        if (!rel) throw py::error_already_set();
        return root.attr("joinpath")(rel);
    };
    auto exists = [&](py::handle name) {
        py::object r = resource(name);
        return py::bool_(r.attr("is_file")()) || py::bool_(r.attr("is_dir")());
    };
    auto with_suffix = [&](const char* suffix) {
        py::object n = py::reinterpret_steal<py::object>(PyNumber_Add(filename.ptr(), py::str(suffix).ptr()));
        if (!n) throw py::error_already_set();
        return n;
    };
    py::object pkl = with_suffix(".pkl");
    if (exists(pkl)) {
        filename = pkl;
    } else {
        py::object csv = with_suffix(".csv");
        if (exists(csv)) filename = csv;
    }
    bool is_pkl = py::bool_(filename.attr("endswith")(".pkl"));
    bool is_csv = !is_pkl && py::bool_(filename.attr("endswith")(".csv"));
    py::object stream = resource(filename).attr("open")("rb");
    py::object result = with_context(stream, [&](py::object f) -> py::object {
        if (is_pkl) return pickle_.get().attr("load")(f);
        if (is_csv) return pd_.get().attr("read_csv")(f);
        return py::none();
    });
    if (!is_pkl && !is_csv)
        raise(PyExc_ValueError, "sample data files are .pkl or .csv files, not '" +
                                    py::str(filename).cast<std::string>() + "'");
    return result;
}

void body(py::module_ m) {
    pickle_.set(import("pickle"));
    m.attr("pickle") = pickle_.get();
    m.attr("Any") = typing("Any");
    resources_.set(import("importlib.resources"));
    m.attr("resources") = resources_.get();
    pd_.set(import("pandas"));
    m.attr("pd") = pd_.get();
    np_.set(import("numpy"));
    m.attr("np") = np_.get();
    train_test_split_.set(import("sklearn.model_selection").attr("train_test_split"));
    m.attr("train_test_split") = train_test_split_.get();
    DataFrame.set(pd_.get().attr("DataFrame"));
    ndarray.set(np_.get().attr("ndarray"));
    open_.set(builtin("open"));
    py::list names;
    for (auto n : {"int16", "int32", "int64", "float16", "float32", "float64"}) names.append(n);
    numeric_names.set(names);

    def(m, {.name = "guess_cont_cat_col",
            .doc = "Guess which columns are categorical and which continuous.\n\n"
                   "A column is categorical when its type is not one of int16, int32, int64,\n"
                   "float16, float32 and float64, or when it has fewer than one distinct value\n"
                   "per thousand rows.\n\n"
                   ":param data: pandas DataFrame or two-dimensional numpy array.\n"
                   ":param names_col: names of all columns of `data`, in column order.\n"
                   ":returns: (categorical names, continuous names), numpy arrays of strings\n"
                   "    in no particular order.",
            .params = {arg("data").none(), arg("names_col").none()},
            .impl = guess_cont_cat_col});
    def(m, {.name = "split_dataset",
            .doc = "Draw the row positions of the training, validation and test parts.\n\n"
                   ":param df: the table; only its number of rows is used.\n"
                   ":param splits: the ratios (train, valid, test); the training part is what\n"
                   "    the other two leave. A test ratio of 0 gives an empty test part.\n"
                   ":param random_seed: random_state of scikit-learn's train_test_split.\n"
                   ":returns: three tuples of row positions (train, valid, test).",
            .params = {arg("df"), arg("splits"), arg("random_seed")},
            .impl = split_dataset});
    def(m, {.name = "save_obj",
            .doc = "Pickle `obj` (protocol 4) to the file path + name + \".pkl\".\n\n"
                   "`path` is joined as text: pass a folder ending with the path separator.",
            .params = {arg("obj"), arg("name"), arg("path")},
            .impl = save_obj});
    def(m, {.name = "load_obj",
            .doc = "Unpickle the object in the file path / (name + \".pkl\").\n\n"
                   "`path` must support `/`, such as a pathlib.Path. Unpickling runs code\n"
                   "named by the file: load only files you trust.",
            .params = {arg("name"), arg("path")},
            .impl = load_obj});
    def(m, {.name = "flag_biased_groups",
            .doc = "Labels of the most biased groups.\n\n"
                   "Groups whose value is NaN are left out. Of the others, the int(count *\n"
                   "cutoff) largest values are considered and those above 0 are returned,\n"
                   "largest first.\n\n"
                   ":param metric_group: mapping of group label to bias value.\n"
                   ":param cutoff: fraction of the groups considered.\n"
                   ":returns: list of group labels.",
            .params = {arg("metric_group"), arg("cutoff")},
            .impl = flag_biased_groups});
    def(m, {.name = "load_sample",
            .doc = "Load a sample data set shipped in the package's sample_data folder.\n\n"
                   "Reads <filename>.pkl if present, else <filename>.csv, else <filename>\n"
                   "itself. A CSV file gives a pandas DataFrame, a pickle file the object it\n"
                   "holds (only the package's own files are unpickled). `filename` is a bare\n"
                   "name, a str: an empty name, '.', a path separator or '..' in it raises\n"
                   "ValueError, any other type TypeError.",
            .params = {arg("filename").t(builtin("str"))},
            .returns = typing("Any"),
            .impl = load_sample});
}

ModuleRegistrar reg("vorn_core.utils", body);

}  // namespace

namespace utils {

py::tuple guess_cont_cat(py::handle data, py::handle names_col) {
    py::list cat;
    py::object numeric = numeric_names.get();
    int is_frame = PyObject_IsInstance(data.ptr(), DataFrame.ptr());
    if (is_frame < 0) throw py::error_already_set();
    int is_array = is_frame ? 0 : PyObject_IsInstance(data.ptr(), ndarray.ptr());
    if (is_array < 0) throw py::error_already_set();
    if (is_frame) {
        py::object labels = data.attr("columns").attr("values");
        Py_ssize_t n = PyObject_Length(data.ptr());
        if (n < 0) throw py::error_already_set();
        if (n == 0 && py::len(labels) > 0) division_by_zero();
        int64_t limit = n ? ratio_limit(n) : 0;
        for (py::handle label : labels) {
            py::object column = data[label];
            // Other types are categorical whatever their values: no need to count them.
            if (!contains(numeric, column.attr("dtype"))) {
                cat.append(label);
                continue;
            }
            int64_t distinct = distinct_upto(column.attr("to_numpy")(), limit);
            bool below = distinct >= 0 ? distinct < limit
                                       : (double)py::len(column.attr("unique")()) / (double)n < 0.001;
            if (below) cat.append(label);
        }
    } else if (is_array) {
        py::object shape = data.attr("shape");
        py::object width = shape[py::int_(1)];
        Py_ssize_t ncols = width.cast<Py_ssize_t>();
        Py_ssize_t n = shape[py::int_(0)].cast<Py_ssize_t>();
        if (n == 0 && ncols > 0) division_by_zero();
        if (!contains(numeric, data.attr("dtype"))) {
            for (py::handle name : names_col) cat.append(name);
        } else {
            int64_t limit = n ? ratio_limit(n) : 0;
            py::object unique = np_.get().attr("unique");
            for (Py_ssize_t i = 0; i < ncols; ++i) {
                py::object column = data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
                int64_t distinct = distinct_upto(column, limit);
                bool below = distinct >= 0 ? distinct < limit : (double)py::len(unique(column)) / (double)n < 0.001;
                if (below) cat.append(names_col[py::int_(i)]);
            }
        }
    }
    // Names compared in their text form: a frame's integer label 3 and the
    // name "3" are one column.
    py::set cat_set, all;
    for (py::handle c : cat) cat_set.add(py::str(c));
    for (py::handle name : names_col) all.add(py::str(name));
    py::object cont = py::reinterpret_steal<py::object>(PyNumber_Subtract(all.ptr(), cat_set.ptr()));
    if (!cont) throw py::error_already_set();
    py::object asarray = np_.get().attr("asarray");
    py::object str = builtin("str");
    return py::make_tuple(asarray(py::list(cat_set), py::arg("dtype") = str),
                          asarray(py::list(cont), py::arg("dtype") = str));
}

std::array<py::object, 3> split_positions(Py_ssize_t n, py::handle splits, py::handle random_seed) {
    py::object valid = splits[py::int_(1)];
    py::object test = splits[py::int_(2)];
    py::object np = np_.get();
    // an array of positions splits into the same parts as range(n), without
    // a Python list per part
    py::object positions = np.attr("arange")(n);
    py::object tts = train_test_split_.get();
    int zero = PyObject_RichCompareBool(test.ptr(), py::int_(0).ptr(), Py_EQ);
    if (zero < 0) throw py::error_already_set();
    if (zero) {
        auto tv = unpack(tts(positions, py::arg("test_size") = valid, py::arg("random_state") = random_seed), 2);
        return {tv[0], tv[1], np.attr("empty")(0, py::arg("dtype") = np.attr("intp"))};
    }
    auto rt = unpack(tts(positions, py::arg("test_size") = test, py::arg("random_state") = random_seed), 2);
    py::object rest = py::reinterpret_steal<py::object>(PyNumber_Subtract(py::int_(1).ptr(), test.ptr()));
    if (!rest) throw py::error_already_set();
    py::object adjusted = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(valid.ptr(), rest.ptr()));
    if (!adjusted) throw py::error_already_set();
    auto tv = unpack(tts(rt[0], py::arg("test_size") = adjusted, py::arg("random_state") = random_seed), 2);
    return {tv[0], tv[1], rt[1]};
}

}  // namespace utils
}  // namespace vorn
