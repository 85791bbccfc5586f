// vorn_core.dataset_loader: turns one table into the initial dataset, the test
// rows and the bias parameters in the form the data holds.
#include "dataset.hpp"
#include "utils.hpp"

#include <vector>

namespace vorn {
namespace {

Ref np_, pd_, DataFrame, ndarray, BiasParamsCls, DatasetCls, LoaderCls;

const std::string GAP(30, ' ');

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_none(py::handle h) { return h.ptr() == Py_None; }

// Position of the first entry of `names` (a string array) equal to `name`, or -1.
Py_ssize_t first_position(py::handle names, py::handle name) {
    py::list items = names.attr("tolist")();
    for (Py_ssize_t i = 0; i < (Py_ssize_t)items.size(); ++i)
        if (equal(items[i], name)) return i;
    return -1;
}

// `names` without the first occurrence of `name` (unchanged when absent).
py::object without(py::handle names, py::handle name) {
    Py_ssize_t i = first_position(names, name);
    if (i < 0) return py::reinterpret_borrow<py::object>(names);
    return np_.get().attr("delete")(names, i);
}

// A collection of row positions as one index over the rows: a tuple of
// positions is never read as an index over several dimensions.
py::object as_rows(py::handle rows) {
    py::object np = np_.get();
    int is_array = PyObject_IsInstance(rows.ptr(), ndarray.ptr());
    if (is_array < 0) throw py::error_already_set();
    if (is_array) return py::reinterpret_borrow<py::object>(rows);
    py::object seq = PyList_Check(rows.ptr()) ? py::reinterpret_borrow<py::object>(rows) : py::list(py::reinterpret_borrow<py::object>(rows));
    py::object array = np.attr("asarray")(seq);
    if (py::len(seq) == 0) array = array.attr("astype")(np.attr("intp"));
    return array;
}

// encoder[column]; a missing entry is explained: the usual causes are a
// protected or label column that EncodeLabels did not encode (typed
// continuous), and a label given as a number while the encoder is keyed by text.
py::object column_encoder(py::handle encoder, py::handle column, const char* which) {
    PyObject* le = PyObject_GetItem(encoder.ptr(), column.ptr());
    if (le) return py::reinterpret_steal<py::object>(le);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    std::string name = shown(column);
    std::string message = std::string("the encoder of the last transform has no entry for the ") + which +
                          " column " + name + ". ";
    py::str text(column);
    if (!PyUnicode_Check(column.ptr()) && contains(encoder, text))
        message += "Its entries are keyed by column names as text: pass " + shown(text) + ".";
    else
        message += "EncodeLabels encodes only the columns listed in cat_col (a numeric column of a small table is "
                   "typed continuous): pass cat_col and cont_col with " + name + " among cat_col.";
    raise(PyExc_KeyError, message);
}

// Explicit row positions: flat integer sequences inside the table, a training
// part with rows, and no row in two parts (it would leak between training and
// validation). Returns the three parts as position arrays.
std::array<py::object, 3> checked_positions(const std::vector<py::object>& lists, Py_ssize_t n_rows) {
    static const char* const part[3] = {"train", "valid", "test"};
    py::object np = np_.get();
    std::array<py::object, 3> rows;
    py::list uniques;
    for (int i = 0; i < 3; ++i) {
        rows[i] = as_rows(lists[i]);
        std::string where = std::string("train_valid_test_splits: the ") + part[i] + " part";
        if (rows[i].attr("ndim").cast<long>() != 1)
            raise(PyExc_ValueError, where + " must be a flat sequence of row positions");
        py::object size = rows[i].attr("size");
        if (size.cast<Py_ssize_t>() == 0) {
            if (i == 0) raise(PyExc_ValueError, where + " is empty: the model needs training rows");
            continue;
        }
        char kind = py::cast<std::string>(rows[i].attr("dtype").attr("kind"))[0];
        if (kind != 'i' && kind != 'u')
            raise(PyExc_ValueError, where + " holds " + py::str(rows[i].attr("dtype")).cast<std::string>() +
                                        " values: row positions must be integers");
        py::object low = rows[i].attr("min")(), high = rows[i].attr("max")();
        py::object bad = compare(low, py::int_(0), Py_LT) ? low : compare(high, py::int_(n_rows), Py_GE) ? high : py::object();
        if (bad)
            raise(PyExc_ValueError, where + " holds the row position " + py::str(bad).cast<std::string>() +
                                        ", outside the table of " + std::to_string(n_rows) + " rows");
        uniques.append(np.attr("unique")(rows[i]));
    }
    auto vc = unpack(np.attr("unique")(np.attr("concatenate")(uniques), py::arg("return_counts") = true), 2);
    py::object shared = vc[0][vc[1].attr("__gt__")(py::int_(1))];
    if (py::len(shared))
        raise(PyExc_ValueError, "train_valid_test_splits: the rows " +
                                    py::str(shared[py::slice(py::none(), py::int_(10), py::none())].attr("tolist")())
                                        .cast<std::string>() +
                                    (py::len(shared) > 10 ? " (and more)" : "") +
                                    " are in more than one part: each row may be in one part only");
    return rows;
}

py::object encode_value(py::handle encoder, py::handle column, const char* which, py::handle value) {
    py::list one;
    one.append(value);
    return column_encoder(encoder, column, which).attr("transform")(one)[py::int_(0)];
}

// Each bias value must occur in its column: one that does not would leave a
// group or an outcome without rows and every metric on it undefined.
void require_value(py::handle column, py::handle value, const char* field, const std::string& where) {
    py::object eq = py::reinterpret_steal<py::object>(PyObject_RichCompare(column.ptr(), value.ptr(), Py_EQ));
    if (!eq) throw py::error_already_set();
    if (py::bool_(np_.get().attr("any")(eq))) return;
    raise(PyExc_ValueError, std::string("'") + field + "' value " + shown(value) +
                                " from bias_params is not found in the " + where);
}

// Every label must be one of the two outcomes: a third class (or a missing
// label, which an encoder turns into a class of its own) would be fitted and
// measured as if it were an outcome. The message names the other values as
// the caller wrote them.
void require_outcomes(py::handle labels, py::handle bias_params, py::handle given_bias, py::handle encoder,
                      py::handle label, py::handle label_text) {
    py::object np = np_.get();
    auto eq = [](py::handle a, py::handle b) {
        PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    };
    py::object outcome = np.attr("logical_or")(eq(labels, bias_params.attr("positive_outcome_label")),
                                                eq(labels, bias_params.attr("negative_outcome_label")));
    py::object other = np.attr("logical_not")(outcome).attr("astype")(builtin("bool"));
    if (!py::bool_(np.attr("any")(other))) return;
    py::object values = pd_.get().attr("unique")(labels[other]);
    if (!is_none(encoder)) {
        // the codes back to the caller's values; an encoder that cannot do
        // that leaves the codes in the message
        py::object le = column_encoder(encoder, label, "label");
        try {
            // a table of numbers only turns the codes into floats
            py::object codes = np.attr("asarray")(values.attr("tolist")());
            py::object whole = codes.attr("astype")(np.attr("int64"));
            if (py::bool_(np.attr("array_equal")(codes, whole))) codes = whole;
            values = le.attr("inverse_transform")(codes);
        } catch (py::error_already_set& e) {
            if (!is_exception_subclass(e)) throw;
        }
    }
    std::string listed;
    for (py::handle v : values[py::slice(py::none(), py::int_(10), py::none())]) {
        if (!listed.empty()) listed += ", ";
        listed += shown(v);
    }
    if (py::len(values) > 10) listed += ", ...";
    raise(PyExc_ValueError,
          "the label column " + shown(label_text) + " holds values other than the outcome labels " +
              shown(given_bias.attr("positive_outcome_label")) + " and " +
              shown(given_bias.attr("negative_outcome_label")) + ": " + listed +
              ". Keep only the rows with an outcome label (Dropna drops missing values) or map the other values "
              "to one of the two");
}

py::object loader_init(Args& a) {
    py::handle self = a[0];
    py::object data = a.obj(1), label = a.obj(2), names_col = a.obj(3), cat_col = a.obj(4), cont_col = a.obj(5),
               bias_params = a.obj(6), splits = a.obj(7), transforms = a.obj(8), random_seed = a.obj(9);
    py::handle name = a[10];
    py::object np = np_.get();
    py::object str = builtin("str");

    if (data.is_none())
        raise(PyExc_ValueError, "'data' must not be empty. Please pass in the" + GAP + "dataset to be analyzed");
    if (label.is_none())
        raise(PyExc_ValueError, "'label' must not be empty. Please pass in the" + GAP + "label to be predicted");
    py::object label_text = PyUnicode_Check(label.ptr()) ? label : py::str(label);
    self.attr("label") = label_text;
    if (names_col.is_none())
        raise(PyExc_ValueError, "'names_col' must not be empty. Please pass in" + GAP + "the list of column names");
    py::object names = np.attr("asarray")(names_col, py::arg("dtype") = str);
    if (!contains(names, label_text)) raise(PyExc_ValueError, "'label' column name is not found in the dataset");

    if (cat_col.is_none() || cont_col.is_none()) {
        auto typed = unpack(utils::guess_cont_cat_with(global("guess_cont_cat_col"), data, names), 2);
        cat_col = typed[0];
        cont_col = typed[1];
    } else {
        cat_col = np.attr("asarray")(cat_col, py::arg("dtype") = str);
        cont_col = np.attr("asarray")(cont_col, py::arg("dtype") = str);
    }
    if (bias_params.is_none())
        raise(PyExc_ValueError,
              "'bias_params' must not be empty. Please pass in" + GAP + "the parameters for the debiasing analysis");
    py::object protected_name = bias_params.attr("protected");
    if (!contains(names, protected_name))
        raise(PyExc_ValueError, "'protected' column name from bias_params is not" + GAP + "found in the dataset");
    if (first_position(names, protected_name) == first_position(names, label_text))
        raise(PyExc_ValueError, "'label' names the protected column " + shown(label_text) +
                                    " of bias_params: the label must be a column of its own");
    self.attr("random_seed") = random_seed;

    // The encoder is the last one a transform returned: a transform that
    // returns none (Dropna) after an encoding one keeps the encoding in force.
    py::object given_bias = bias_params;
    py::object encoder = py::none();
    if (!transforms.is_none()) {
        for (py::handle procedure : transforms) {
            auto result = unpack(procedure.attr("encode")(py::arg("data") = data, py::arg("cat_col") = cat_col,
                                                          py::arg("cont_col") = cont_col,
                                                          py::arg("bias_params") = bias_params),
                                 2);
            data = result[0];
            if (!result[1].is_none()) encoder = result[1];
        }
    }
    self.attr("encoder") = encoder;
    if (!encoder.is_none()) {
        py::object privileged = encode_value(encoder, protected_name, "protected", bias_params.attr("privileged"));
        py::object unprivileged = encode_value(encoder, protected_name, "protected", bias_params.attr("unprivileged"));
        py::object positive = encode_value(encoder, label, "label", bias_params.attr("positive_outcome_label"));
        py::object negative = encode_value(encoder, label, "label", bias_params.attr("negative_outcome_label"));
        bias_params = BiasParamsCls.get()(protected_name, privileged, unprivileged, positive, negative);
    }
    self.attr("bias_params") = bias_params;

    data = np.attr("asarray")(data);
    Py_ssize_t n_names = py::len(names);
    if (data.attr("ndim").cast<long>() == 2) {
        Py_ssize_t width = data.attr("shape")[py::int_(1)].cast<Py_ssize_t>();
        if (width != n_names)
            raise(PyExc_ValueError, "'names_col' holds " + std::to_string(n_names) + " names but the data has " +
                                        std::to_string(width) + " columns");
    }

    self.attr("splits") = py::none();
    std::array<py::object, 3> parts;
    Py_ssize_t n_rows = PyObject_Length(data.ptr());
    if (n_rows < 0) throw py::error_already_set();
    if (splits.is_none()) {
        py::list ratios;
        for (double r : {0.6, 0.2, 0.2}) ratios.append(r);
        self.attr("splits") = ratios;
        parts = utils::split_with(global("split_dataset"), data, n_rows, ratios, random_seed);
    } else if (PyList_Check(py::object(splits[py::int_(0)]).ptr())) {
        auto lists = unpack(splits, 3);
        auto positions = checked_positions(lists, n_rows);
        py::object total = py::int_(0);
        std::vector<py::object> lengths;
        for (auto& l : lists) {
            lengths.push_back(py::int_(py::len(l)));
            total = total + lengths.back();
        }
        py::list ratios;
        for (auto& l : lengths) {
            PyObject* r = PyNumber_TrueDivide(l.ptr(), total.ptr());
            if (!r) throw py::error_already_set();
            ratios.append(py::reinterpret_steal<py::object>(r));
        }
        self.attr("splits") = ratios;
        parts = positions;
    } else {
        self.attr("splits") = splits[py::slice(py::none(), py::none(), py::none())];
        parts = utils::split_with(global("split_dataset"), data, n_rows, splits, random_seed);
    }

    // Protected and label columns out of the features, by their first
    // position; the label is looked up once the protected name is gone.
    Py_ssize_t p = first_position(names, protected_name);
    py::object rest = np.attr("delete")(names, p);
    Py_ssize_t l_short = first_position(rest, label_text);
    if (l_short < 0) raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    Py_ssize_t l = l_short < p ? l_short : l_short + 1;
    py::object features = np.attr("delete")(rest, l_short);
    cat_col = without(without(cat_col, protected_name), label_text);
    cont_col = without(without(cont_col, protected_name), label_text);
    std::vector<Py_ssize_t> keep;
    for (Py_ssize_t j = 0; j < n_names; ++j)
        if (j != p && j != l) keep.push_back(j);
    py::list keep_list;
    for (Py_ssize_t j : keep) keep_list.append(j);
    py::object keep_all = np.attr("asarray")(keep_list, py::arg("dtype") = np.attr("intp"));

    py::slice all_rows = py::slice(py::none(), py::none(), py::none());
    py::object protected_values = data[py::make_tuple(all_rows, p)];
    py::object labels = data[py::make_tuple(all_rows, l)];
    require_value(protected_values, bias_params.attr("privileged"), "privileged",
                  "protected column '" + py::str(protected_name).cast<std::string>() + "'");
    require_value(protected_values, bias_params.attr("unprivileged"), "unprivileged",
                  "protected column '" + py::str(protected_name).cast<std::string>() + "'");
    require_value(labels, bias_params.attr("positive_outcome_label"), "positive_outcome_label",
                  "label column '" + label_text.cast<std::string>() + "'");
    require_value(labels, bias_params.attr("negative_outcome_label"), "negative_outcome_label",
                  "label column '" + label_text.cast<std::string>() + "'");
    require_outcomes(labels, bias_params, given_bias, encoder, label, label_text);

    // One gather per part: fresh arrays, so freezing them touches nothing else.
    // The test features keep the same (at most 15) columns as the dataset.
    py::object ix = np.attr("ix_");
    py::object keep_test = keep.size() > 15 ? keep_all[py::slice(py::none(), py::int_(15), py::none())] : keep_all;
    py::object out[3][3];
    for (int i = 0; i < 3; ++i) {
        py::object rows = as_rows(parts[i]);
        out[i][0] = data[ix(rows, i == 2 ? keep_test : keep_all)];
        out[i][1] = data[py::make_tuple(rows, l)];
        out[i][2] = data[py::make_tuple(rows, p)];
    }

    py::dict col;
    col["features_col"] = features;
    col["cat_col"] = cat_col;
    col["cont_col"] = cont_col;
    py::object dataset = make_dataset(global("Dataset"), {.x_train = out[0][0],
                                                          .y_train = out[0][1],
                                                          .protected_train = out[0][2],
                                                          .x_valid = out[1][0],
                                                          .y_valid = out[1][1],
                                                          .protected_valid = out[1][2],
                                                          .col = col,
                                                          .name = py::reinterpret_borrow<py::object>(name)});
    self.attr("initial_dataset") = dataset;
    py::list history;
    history.append(dataset.attr("get_dataset_history")());
    self.attr("history") = history;
    self.attr("test_data") = py::make_tuple(out[2][0], out[2][1], out[2][2]);
    self.attr("repaired_datasets") = py::list();
    return py::none();
}

py::dict loader_kwargs(Args& a, py::handle data, py::handle names_col) {
    py::dict kw;
    kw["data"] = data;
    kw["label"] = a[1];
    kw["names_col"] = names_col;
    kw["cat_col"] = a[3];
    kw["cont_col"] = a[4];
    kw["bias_params"] = a[5];
    kw["transforms"] = a[7];
    kw["train_valid_test_splits"] = a[6];
    kw["random_seed"] = a[8];
    kw["name"] = a[9];
    return kw;
}

py::object from_pandas(Args& a) {
    int is_frame = PyObject_IsInstance(a[0].ptr(), DataFrame.ptr());
    if (is_frame < 0) throw py::error_already_set();
    if (!is_frame) raise(PyExc_TypeError, "'data' must be a Pandas DataFrame object");
    py::object names = is_none(a[2]) ? py::object(a[0].attr("columns").attr("values")) : a.obj(2);
    return LoaderCls.get()(**loader_kwargs(a, a[0], names));
}

py::object from_csv(Args& a) {
    if (equal(a[0], py::str("")))
        raise(PyExc_ValueError, "'filepath' must be a valid file path to a csv file");
    py::object frame = pd_.get().attr("read_csv")(a[0], **a.dict(10));
    py::object names = is_none(a[2]) ? py::object(frame.attr("columns").attr("values")) : a.obj(2);
    return LoaderCls.get()(**loader_kwargs(a, frame, names));
}

std::vector<Param> loader_params(const char* first) {
    return {arg(first).none(),        arg("label").none(),
            arg("names_col").none(),  arg("cat_col").none(),
            arg("cont_col").none(),   arg("bias_params").none(),
            arg("train_valid_test_splits").none(), arg("transforms").none(),
            arg("random_seed").d(py::int_(2)),     arg("name").none(),
            starstar("kwargs")};
}

void body(py::module_ m) {
    pd_.set(import("pandas"));
    m.attr("pd") = pd_.get();
    np_.set(import("numpy"));
    m.attr("np") = np_.get();
    BiasParamsCls.set(import_from("vorn_core.biasparams", "BiasParams"));
    m.attr("BiasParams") = BiasParamsCls.get();
    m.attr("guess_cont_cat_col") = import_from("vorn_core.utils", "guess_cont_cat_col");
    m.attr("split_dataset") = import_from("vorn_core.utils", "split_dataset");
    DatasetCls.set(import_from("vorn_core.dataset", "Dataset"));
    m.attr("Dataset") = DatasetCls.get();
    DataFrame.set(pd_.get().attr("DataFrame"));
    ndarray.set(np_.get().attr("ndarray"));

    ClassBuilder cb(m, "DatasetLoader");
    cb.doc("One table loaded for analysis.\n\n"
           "Types its columns (unless both column lists are given), applies the\n"
           "transforms in order, encodes the bias parameters with the last encoder a\n"
           "transform returned, splits the rows (60/20/20 % by default) and builds the\n"
           "read-only initial Dataset of the training and validation rows without the\n"
           "protected and label columns. The test rows are kept apart in `test_data`\n"
           "(with the same, at most 15, feature columns).\n\n"
           "Raises ValueError when `names_col` does not name every column of the\n"
           "transformed table, or when a value of `bias_params` does not occur in the\n"
           "protected or the label column.");
    cb.method("__init__",
              {arg("self"), arg("data").none(), arg("label").none(), arg("names_col").none(), arg("cat_col").none(),
               arg("cont_col").none(), arg("bias_params").none().t(BiasParamsCls.get()),
               arg("train_valid_test_splits").none(), arg("transforms").none(), arg("random_seed").d(py::int_(2)),
               arg("name").none()},
              loader_init);
    cb.method("get_initial_dataset", {arg("self")},
              [](Args& a) -> py::object { return a[0].attr("initial_dataset"); });
    cb.method("get_test_data", {arg("self")}, [](Args& a) -> py::object { return a[0].attr("test_data"); });
    cb.method("get_all_repaired_dataset", {arg("self")}, [](Args& a) -> py::object {
        PyObject* it = PyObject_GetIter(py::object(a[0].attr("repaired_datasets")).ptr());
        if (!it) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(it);
    });
    cb.method("get_latest_repaired_dataset", {arg("self")},
              [](Args& a) -> py::object { return a[0].attr("repaired_datasets")[py::int_(-1)]; });
    cb.method("insert_repaired_dataset", {arg("self"), arg("dataset").t(DatasetCls.get())},
              [](Args& a) -> py::object {
                  a[0].attr("repaired_datasets").attr("append")(a[1]);
                  a[0].attr("history").attr("append")(a[1].attr("get_dataset_history")());
                  return py::none();
              });
    LoaderCls.set(cb.build());

    def(m, {.name = "dataset_loader_from_pandas",
            .doc = "Build a DatasetLoader from a pandas DataFrame.\n\n"
                   "`names_col` defaults to the frame's column labels; extra keyword\n"
                   "arguments are ignored.",
            .params = loader_params("data"),
            .impl = from_pandas});
    def(m, {.name = "dataset_loader_from_csv",
            .doc = "Build a DatasetLoader from a CSV file read with pandas' read_csv.\n\n"
                   "Extra keyword arguments are read_csv's options; `names_col` defaults to\n"
                   "the labels of the columns read.",
            .params = loader_params("filepath"),
            .impl = from_csv});
}

ModuleRegistrar reg("vorn_core.dataset_loader", body);

}  // namespace
}  // namespace vorn
