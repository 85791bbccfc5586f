// vorn_core.utils: column typing, row splitting, object files, sample data and
// the flagging of biased groups.
#include "utils.hpp"

#include "kernels/distinct.hpp"
#include "py/arrays.hpp"
#include "py/unlocked.hpp"

#include <cmath>

namespace vorn {
namespace {

// Registers the Python module vorn_core.utils, whose functions type columns, split rows, pickle
// objects, load sample data and flag biased groups, and exposes the typing and splitting as C++
// calls for other modules. guess_cont_cat marks a column categorical when its dtype is outside
// numeric_names or its distinct count stays under the one-per-thousand limit from ratio_limit; the
// count comes from a native kernel, with numpy's unique as the fallback. split_positions calls the
// module's train_test_split twice on an array of positions. Every helper reads np, pd, pickle,
// resources and train_test_split, which body stores on the module, through global().
// guess_cont_cat_with and split_with therefore wrap the C++ path in RunningAs, and only when the
// function they are given is the one recorded in typing_fn or split_fn.
VORN_SIGNATURE(TypingArgs, (data, .none()), (names_col, .none()));
VORN_SIGNATURE(SplitArgs, (df), (splits), (random_seed));
VORN_SIGNATURE(SaveArgs, (obj), (name), (path));
VORN_SIGNATURE(LoadArgs, (name), (path));
VORN_SIGNATURE(FlagArgs, (metric_group), (cutoff));
VORN_SIGNATURE(SampleArgs, (filename, .t(builtin("str"))));

// Set from def's result in body and compared only by object identity, so any other callable, even
// one wrapping these, takes the replacement path.
Ref typing_fn, split_fn;  // the functions defined here, to tell them from replacements

// The dtype names whose columns may be continuous.
py::object numeric_names() {
    py::list names;
    // Containment is tested with == against a dtype, which numpy compares equal to its name;
    // uint8, bool, object or datetime columns are therefore always categorical.
    for (auto n : {"int16", "int32", "int64", "float16", "float32", "float64"}) names.append(n);
    return names;
}

// Smallest count c with c / n >= 0.001, as the interpreter's true division
// rounds it: a column is categorical by ratio when it has fewer distinct values.
int64_t ratio_limit(int64_t n) {
    // Starts from the floor estimate, then corrects for rounding in both directions. Example: n =
    // 2500 gives floor(2.5) = 2, and 2/2500 = 0.0008 < 0.001 raises it to 3, so a column is
    // categorical with fewer than 3 distinct values. The argument must be above 0: callers pass 0
    // rows to neither this nor the division.
    int64_t c = std::max<int64_t>(1, (int64_t)std::floor((double)n * 0.001));
    while (c > 1 && (double)(c - 1) / (double)n >= 0.001) --c;
    while ((double)c / (double)n < 0.001) ++c;
    return c;
}

// Distinct values of a one-dimensional numeric array, counted up to `limit`;
// -1 when its element type has no kernel.
int64_t distinct_upto(py::handle array, int64_t limit) {
    auto column = as_span(array);
    // An empty result means the element type has no kernel; the -1 makes callers fall back to
    // numpy's unique.
    if (!column) return -1;
    return unlocked(column->size, [&] { return kernels::count_distinct_upto(*column, limit); });
}

// A repeated label selects a frame of all its columns, whose missing `dtype`
// is pandas' AttributeError naming neither the label nor the cause: a note
// adds both.
py::object column_dtype(py::handle data, py::handle column) {
    try {
        return column.attr("dtype");
    } catch (py::error_already_set& e) {
        // Only AttributeError gets the note; any other error from the dtype lookup passes through
        // unchanged.
        if (!e.matches(PyExc_AttributeError)) throw;
        // The lambda defers building the sentence until there is an error; repeated_columns
        // returns an empty string when every label is unique.
        add_note(e, [&] { return utils::repeated_columns(data); });
        throw;
    }
}

// Raises what the ratio distinct / rows would raise in Python for a table with columns but no
// rows; a table with neither rows nor columns returns empty name arrays instead.
[[noreturn]] void division_by_zero() { raise(PyExc_ZeroDivisionError, "division by zero"); }

py::object guess_cont_cat_col(Args& a) { return utils::guess_cont_cat(a[TypingArgs::data], a[TypingArgs::names_col]); }

py::object split_dataset(Args& a) {
    Py_ssize_t n = PyObject_Length(a[SplitArgs::df].ptr());
    // PyObject_Length returns -1 with the Python error already set, e.g. for an object without a
    // length.
    if (n < 0) throw py::error_already_set();
    auto parts = utils::split_positions(n, a[SplitArgs::splits], a[SplitArgs::random_seed]);
    using utils::positions_tuple;
    return py::make_tuple(positions_tuple(parts[0]), positions_tuple(parts[1]), positions_tuple(parts[2]));
}

py::object open_file(py::handle file, const char* mode) { return global("open")(file, mode); }

py::object save_obj(Args& a) {
    // The name is joined with + as text, not as a path, so a folder without a trailing separator
    // runs into the name, and a pathlib.Path path raises TypeError.
    py::object file = steal(PyNumber_Add(a[SaveArgs::path].ptr(), a[SaveArgs::name].ptr()));
    file = steal(PyNumber_Add(file.ptr(), py::str(".pkl").ptr()));
    py::object obj = a.obj(SaveArgs::obj);
    py::object dump = global("pickle").attr("dump");
    // The lambda runs inside the file's context, so the file is closed even when pickling raises.
    with_context(open_file(file, "wb"), [&](py::object f) -> py::object {
        dump(obj, f, py::arg("protocol") = 4);
        return py::none();
    });
    return py::none();
}

py::object load_obj(Args& a) {
    py::object file = steal(PyNumber_Add(a[LoadArgs::name].ptr(), py::str(".pkl").ptr()));
    // Joined with /, unlike save_obj: a plain str path raises TypeError here.
    py::object path = steal(PyNumber_TrueDivide(a[LoadArgs::path].ptr(), file.ptr()));
    py::object load = global("pickle").attr("load");
    return with_context(open_file(path, "rb"), [&](py::object f) -> py::object { return load(f); });
}

py::object flag_biased_groups(Args& a) {
    py::dict groups;
    py::object isnan = global("np").attr("isnan");
    py::object items = a[FlagArgs::metric_group].attr("items")();
    for (py::handle item : items) {
        auto kv = unpack(item, 2);
        PyObject* v = kv[1].ptr();
        bool missing;
        // Exact floats are tested in C without calling np.isnan; ints, numpy scalars and others go
        // through np.isnan, and a value it rejects, such as None, raises out of the function.
        if (PyFloat_CheckExact(v)) {
            missing = std::isnan(PyFloat_AS_DOUBLE(v));
        } else {
            int t = PyObject_IsTrue(isnan(kv[1]).ptr());
            if (t < 0) throw py::error_already_set();
            missing = t;
        }
        // The kept groups stay in the mapping's iteration order, which decides ties in the sort
        // below.
        if (!missing) groups[kv[0]] = kv[1];
    }
    // count is len(groups) * cutoff truncated by int(). Example: 7 groups and cutoff 0.3 give 2.1,
    // so the 2 largest are considered.
    py::object count = py::reinterpret_steal<py::object>(
        PyNumber_Multiply(py::int_(py::len(groups)).ptr(), a[FlagArgs::cutoff].ptr()));
    if (!count) throw py::error_already_set();
    count = py::reinterpret_steal<py::object>(PyNumber_Long(count.ptr()));
    if (!count) throw py::error_already_set();
    // Labels are sorted by their value, largest first; Python's sort stays stable with
    // reverse=True, so equal values keep the mapping's order.
    py::object order = builtin("sorted")(groups, py::arg("key") = groups.attr("get"), py::arg("reverse") = true);
    py::object head = order[py::slice(py::none(), count, py::none())];
    py::list flagged;
    py::int_ zero(0);
    for (py::handle label : head) {
        // Only values strictly greater than the int 0 are flagged, so a head made only of zeros or
        // negatives yields an empty list; a failed comparison raises.
        int gt = PyObject_RichCompareBool(groups[label].ptr(), zero.ptr(), Py_GT);
        if (gt < 0) throw py::error_already_set();
        if (gt) flagged.append(label);
    }
    return flagged;
}

py::object load_sample(Args& a) {
    // Only a plain text name: the path is built by `+`, which an object of
    // another type (or a str subclass) could turn into any path. A subclass
    // is copied into a plain str first.
    py::handle given = a[SampleArgs::filename];
    if (!PyUnicode_Check(given.ptr()))
        raise(PyExc_TypeError,
              std::string("load_sample() argument 'filename' must be str, not ") + Py_TYPE(given.ptr())->tp_name);
    py::object filename = steal(PyUnicode_FromObject(given.ptr()));
    // The empty name and '.' are refused on their own; the loop below also refuses any name
    // containing '/', '\\' or '..' anywhere, e.g. 'a..b'.
    bool path_like = PyUnicode_GET_LENGTH(filename.ptr()) == 0 || equal(filename, py::str("."));
    for (const char* part : {"/", "\\", ".."}) path_like = path_like || contains(filename, py::str(part));
    if (path_like)
        raise(PyExc_ValueError, "'filename' must be the name of a sample data set, not a path: " +
                                    py::repr(filename).cast<std::string>());
    // Names resolve only inside the vorn_core package's resources, under sample_data/.
    py::object root = global("resources").attr("files")("vorn_core");
    auto resource = [&](py::handle name) {
        py::object rel = py::reinterpret_steal<py::object>(PyNumber_Add(py::str("sample_data/").ptr(), name.ptr()));
        if (!rel) throw py::error_already_set();
        return root.attr("joinpath")(rel);
    };
    auto exists = [&](py::handle name) {
        py::object r = resource(name);
        // A directory of that name also counts as existing.
        return py::bool_(r.attr("is_file")()) || py::bool_(r.attr("is_dir")());
    };
    auto with_suffix = [&](const char* suffix) {
        py::object n = py::reinterpret_steal<py::object>(PyNumber_Add(filename.ptr(), py::str(suffix).ptr()));
        if (!n) throw py::error_already_set();
        return n;
    };
    // '.pkl' is tried before '.csv'; when neither exists, the name is kept exactly as given.
    py::object pkl = with_suffix(".pkl");
    if (exists(pkl)) {
        filename = pkl;
    } else {
        py::object csv = with_suffix(".csv");
        if (exists(csv)) filename = csv;
    }
    // The suffix is judged on the final name, so a given 'iris.csv' is read as CSV when no
    // 'iris.csv.pkl' or 'iris.csv.csv' exists.
    bool is_pkl = py::bool_(filename.attr("endswith")(".pkl"));
    bool is_csv = !is_pkl && py::bool_(filename.attr("endswith")(".csv"));
    // The resource is opened before the suffix check, so a missing file raises from open, and a
    // file with neither suffix is opened and closed before the ValueError below.
    py::object stream = resource(filename).attr("open")("rb");
    py::object result = with_context(stream, [&](py::object f) -> py::object {
        if (is_pkl) return global("pickle").attr("load")(f);
        // read_csv receives the binary stream directly.
        if (is_csv) return global("pd").attr("read_csv")(f);
        return py::none();
    });
    if (!is_pkl && !is_csv)
        raise(PyExc_ValueError,
              "sample data files are .pkl or .csv files, not '" + py::str(filename).cast<std::string>() + "'");
    return result;
}

// The attributes set here are the module globals that global() reads in every function and helper
// of this module, so rebinding one on the module, such as train_test_split, changes what
// split_positions calls.
void body(py::module_ m) {
    m.attr("pickle") = import("pickle");
    m.attr("Any") = typing("Any");
    m.attr("resources") = import("importlib.resources");
    m.attr("pd") = pandas();
    m.attr("np") = numpy();
    m.attr("train_test_split") = import_from("sklearn.model_selection", "train_test_split");

    // The registered function is kept so guess_cont_cat_with can tell it from a replacement.
    typing_fn.set(def(m, {.name = "guess_cont_cat_col",
                          .doc = R"(Guess which columns are categorical and which continuous.

A column is categorical when its type is not one of int16, int32, int64,
float16, float32 and float64, or when it has fewer than one distinct value
per thousand rows.

:param data: pandas DataFrame or two-dimensional numpy array.
:param names_col: names of all columns of `data`, in column order.
:returns: (categorical names, continuous names), numpy arrays of strings
    in no particular order.)",
                          .params = TypingArgs::params(m),
                          .impl = guess_cont_cat_col}));
    split_fn.set(def(m, {.name = "split_dataset",
                         .doc = R"(Draw the row positions of the training, validation and test parts.

:param df: the table; only its number of rows is used.
:param splits: the ratios (train, valid, test); the training part is what
    the other two leave. A test ratio of 0 gives an empty test part.
:param random_seed: random_state of scikit-learn's train_test_split.
:returns: three tuples of row positions (train, valid, test).)",
                         .params = SplitArgs::params(m),
                         .impl = split_dataset}));
    def(m, {.name = "save_obj",
            .doc = R"(Pickle `obj` (protocol 4) to the file path + name + ".pkl".

`path` is joined as text: pass a folder ending with the path separator.)",
            .params = SaveArgs::params(m),
            .impl = save_obj});
    def(m, {.name = "load_obj",
            .doc = R"(Unpickle the object in the file path / (name + ".pkl").

`path` must support `/`, such as a pathlib.Path. Unpickling runs code
named by the file: load only files you trust.)",
            .params = LoadArgs::params(m),
            .impl = load_obj});
    def(m, {.name = "flag_biased_groups",
            .doc = R"(Labels of the most biased groups.

Groups whose value is NaN are left out. Of the others, the int(count *
cutoff) largest values are considered and those above 0 are returned,
largest first.

:param metric_group: mapping of group label to bias value.
:param cutoff: fraction of the groups considered.
:returns: list of group labels.)",
            .params = FlagArgs::params(m),
            .impl = flag_biased_groups});
    def(m, {.name = "load_sample",
            .doc = R"(Load a sample data set shipped in the package's sample_data folder.

Reads <filename>.pkl if present, else <filename>.csv, else <filename>
itself. A CSV file gives a pandas DataFrame, a pickle file the object it
holds (only the package's own files are unpickled). `filename` is a bare
name, a str: an empty name, '.', a path separator or '..' in it raises
ValueError, any other type TypeError.)",
            .params = SampleArgs::params(m),
            .returns = typing("Any"),
            .impl = load_sample});
}

// body runs when the registrar sets up the vorn_core.utils module.
ModuleRegistrar reg("vorn_core.utils", body);

}  // namespace

namespace utils {

py::tuple guess_cont_cat(py::handle data, py::handle names_col) {
    py::list cat;
    py::object numeric = numeric_names();
    py::object np = global("np");
    bool is_frame = py::isinstance(data, global("pd").attr("DataFrame"));
    // Input that is neither a DataFrame nor an ndarray yields no categorical names, so every entry
    // of names_col comes back continuous.
    bool is_array = !is_frame && py::isinstance(data, np.attr("ndarray"));
    if (is_frame) {
        py::object labels = data.attr("columns").attr("values");
        Py_ssize_t n = PyObject_Length(data.ptr());
        if (n < 0) throw py::error_already_set();
        if (n == 0 && py::len(labels) > 0) division_by_zero();
        int64_t limit = n ? ratio_limit(n) : 0;
        for (py::handle label : labels) {
            // A repeated label returns a frame here, and column_dtype then adds a note naming the
            // repeated labels.
            py::object column = data[label];
            // Other types are categorical whatever their values: no need to count them.
            if (!contains(numeric, column_dtype(data, column))) {
                cat.append(label);
                continue;
            }
            int64_t distinct = distinct_upto(column.attr("to_numpy")(), limit);
            // The fallback applies the same one-per-thousand rule in floating point that
            // ratio_limit encodes as a count.
            bool below =
                distinct >= 0 ? distinct < limit : (double)py::len(column.attr("unique")()) / (double)n < 0.001;
            if (below) cat.append(label);
        }
    } else if (is_array) {
        py::object shape = data.attr("shape");
        // Reads shape[1], so the array must have at least two dimensions.
        py::object width = shape[py::int_(1)];
        Py_ssize_t ncols = width.cast<Py_ssize_t>();
        Py_ssize_t n = shape[py::int_(0)].cast<Py_ssize_t>();
        if (n == 0 && ncols > 0) division_by_zero();
        // An array has a single dtype, so a non-numeric one makes every given name categorical
        // without counting.
        if (!contains(numeric, data.attr("dtype"))) {
            for (py::handle name : names_col) cat.append(name);
        } else {
            int64_t limit = n ? ratio_limit(n) : 0;
            py::object unique = np.attr("unique");
            for (Py_ssize_t i = 0; i < ncols; ++i) {
                py::object column = data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
                int64_t distinct = distinct_upto(column, limit);
                bool below = distinct >= 0 ? distinct < limit : (double)py::len(unique(column)) / (double)n < 0.001;
                // names_col is indexed by column position, so it needs at least ncols entries.
                if (below) cat.append(names_col[py::int_(i)]);
            }
        }
    }
    // Names compared in their text form: a frame's integer label 3 and the
    // name "3" are one column. Each name once, in column order: the segment
    // labels and the repaired rows follow this order, so a set's per-process
    // order would make seeded runs differ from one process to the next.
    py::set seen;
    py::list cat_names, cont_names;
    auto add_new = [&](py::handle name, py::list& to) {
        py::str text(name);
        if (contains(seen, text)) return;
        seen.add(text);
        to.append(text);
    };
    // Categorical names go first, so a name present in both is categorical. Example: cat [3] and
    // names_col [3, 'a'] give cat ['3'] and cont ['a'].
    for (py::handle c : cat) add_new(c, cat_names);
    for (py::handle name : names_col) add_new(name, cont_names);
    py::object asarray = np.attr("asarray");
    py::object str = builtin("str");
    return py::make_tuple(asarray(cat_names, py::arg("dtype") = str), asarray(cont_names, py::arg("dtype") = str));
}

std::string repeated_columns(py::handle frame) {
    py::object columns = frame.attr("columns");
    // Unique labels give the empty string, which callers such as column_dtype's note rely on.
    if (truth(columns.attr("is_unique"))) return {};
    // duplicated(keep=False) marks every occurrence of a repeated label, and unique then keeps one
    // per label; columns a, b, a, c, c give ['a', 'c'].
    py::list repeated = columns[columns.attr("duplicated")(py::arg("keep") = false)].attr("unique")().attr("tolist")();
    return column_names(repeated) + (repeated.size() == 1 ? " is" : " are") +
           " repeated in the table: each column needs a name of its own (data.loc[:, ~data.columns.duplicated()] "
           "keeps the first column of each name)";
}

std::string first_values(py::handle values) {
    std::string listed;
    for (py::handle v : values[py::slice(py::none(), py::int_(10), py::none())]) {
        if (!listed.empty()) listed += ", ";
        listed += shown(v);
    }
    // The ellipsis is added only past ten values; exactly ten are listed in full.
    if (py::len(values) > 10) listed += ", ...";
    return listed;
}

std::string column_names(py::handle names) {
    return (py::len(names) == 1 ? "the column name " : "the column names ") + first_values(names);
}

std::array<py::object, 3> split_positions(Py_ssize_t n, py::handle splits, py::handle random_seed) {
    // splits[0] is never read: the training part is whatever the other two splits leave.
    py::object valid = splits[py::int_(1)];
    py::object test = splits[py::int_(2)];
    py::object np = global("np");
    // an array of positions splits into the same parts as range(n), without
    // a Python list per part
    py::object positions = np.attr("arange")(n);
    py::object tts = global("train_test_split");
    // Python equality decides, so 0.0 also selects the single-split path.
    int zero = PyObject_RichCompareBool(test.ptr(), py::int_(0).ptr(), Py_EQ);
    if (zero < 0) throw py::error_already_set();
    if (zero) {
        // Without a test part, one split with the validation ratio gives the train and validation
        // parts.
        auto tv = unpack(tts(positions, py::arg("test_size") = valid, py::arg("random_state") = random_seed), 2);
        return {tv[0], tv[1], np.attr("empty")(0, py::arg("dtype") = np.attr("intp"))};
    }
    auto rt = unpack(tts(positions, py::arg("test_size") = test, py::arg("random_state") = random_seed), 2);
    py::object rest = py::reinterpret_steal<py::object>(PyNumber_Subtract(py::int_(1).ptr(), test.ptr()));
    if (!rest) throw py::error_already_set();
    // The validation ratio is rescaled to the remainder. Example: splits (0.7, 0.2, 0.1) on 100
    // rows leave 90 after the test part, and 0.2 / 0.9 of those is about 20 rows, about 0.2 of the
    // whole. Both calls use the same random_seed.
    py::object adjusted = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(valid.ptr(), rest.ptr()));
    if (!adjusted) throw py::error_already_set();
    auto tv = unpack(tts(rt[0], py::arg("test_size") = adjusted, py::arg("random_state") = random_seed), 2);
    return {tv[0], tv[1], rt[1]};
}

py::object guess_cont_cat_with(py::handle fn, py::handle data, py::handle names_col) {
    // A replacement receives the same Python arguments and its result is returned as is,
    // unchecked.
    if (fn.ptr() != typing_fn.ptr()) return fn(data, names_col);
    // RunningAs makes global() resolve utils' names while the C++ path runs for a caller in
    // another module.
    RunningAs running(fn);
    return guess_cont_cat(data, names_col);
}

py::tuple positions_tuple(py::handle part) {
    // a replaced train_test_split may give lists
    return is_ndarray(part) ? py::tuple(part.attr("tolist")()) : py::tuple(py::reinterpret_borrow<py::object>(part));
}

bool is_split_dataset(py::handle fn) { return fn.ptr() == split_fn.ptr(); }

std::array<py::object, 3> split_with(py::handle fn, py::handle data, Py_ssize_t n, py::handle splits,
                                     py::handle random_seed) {
    if (fn.ptr() != split_fn.ptr()) {
        // A replacement gets the data itself, not n, and must return exactly three parts; they are
        // passed on without converting them to position arrays.
        auto parts = unpack(fn(data, splits, random_seed), 3);
        return {parts[0], parts[1], parts[2]};
    }
    RunningAs running(fn);
    return split_positions(n, splits, random_seed);
}

}  // namespace utils
}  // namespace vorn
