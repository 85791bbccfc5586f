// vorn_core.dataset_loader: turns one table into the initial dataset, the test
// rows and the bias parameters in the form the data holds.
#include "dataset.hpp"
#include "py/arrays.hpp"
#include "rows.hpp"
#include "utils.hpp"

#include <vector>

namespace vorn {
namespace {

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
    return global("np").attr("delete")(names, i);
}

// A collection of row positions as one index over the rows: a tuple of
// positions is never read as an index over several dimensions.
py::object as_rows(py::handle rows) {
    py::object np = global("np");
    bool is_array = py::isinstance(rows, np.attr("ndarray"));
    if (is_array) return py::reinterpret_borrow<py::object>(rows);
    py::object seq = PyList_Check(rows.ptr()) ? py::reinterpret_borrow<py::object>(rows)
                                              : py::list(py::reinterpret_borrow<py::object>(rows));
    py::object array = np.attr("asarray")(seq);
    if (py::len(seq) == 0) array = array.attr("astype")(np.attr("intp"));
    return array;
}

// encoder[column]; a missing entry is explained: the usual causes are a
// protected or label column that EncodeLabels did not encode (typed
// continuous), and a label given as a number while the encoder is keyed by text.
// `label` and `protected_name` name the two columns for the advice.
py::object column_encoder(py::handle encoder, py::handle column, const char* which, py::handle label,
                          py::handle protected_name) {
    PyObject* le = PyObject_GetItem(encoder.ptr(), column.ptr());
    if (le) return py::reinterpret_steal<py::object>(le);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    std::string name = shown(column);
    std::string message =
        std::string("the encoder of the last transform has no entry for the ") + which + " column " + name + ". ";
    py::str text(column);
    if (!PyUnicode_Check(column.ptr()) && contains(encoder, text))
        message += "Its entries are keyed by column names as text: pass " + shown(text) + ".";
    else
        message +=
            "EncodeLabels encodes only the columns listed in cat_col (a numeric column of a small table is "
            "typed continuous): pass cat_col and cont_col naming every column of the table between them, with "
            "the label " +
            shown(label) + " and the protected column " + shown(protected_name) + " among cat_col.";
    raise(PyExc_KeyError, message);
}

// Explicit row positions: flat integer sequences inside the table, a training
// part with rows, and no row in two parts (it would leak between training and
// validation). Returns the three parts as position arrays.
std::array<py::object, 3> checked_positions(const std::vector<py::object>& lists, Py_ssize_t n_rows) {
    static const char* const part[3] = {"train", "valid", "test"};
    py::object np = global("np");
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
        py::object bad = compare(low, py::int_(0), Py_LT)         ? low
                         : compare(high, py::int_(n_rows), Py_GE) ? high
                                                                  : py::object();
        if (bad)
            raise(PyExc_ValueError, where + " holds the row position " + py::str(bad).cast<std::string>() +
                                        ", outside the table of " + std::to_string(n_rows) + " rows");
        uniques.append(np.attr("unique")(rows[i]));
    }
    auto vc = unpack(np.attr("unique")(np.attr("concatenate")(uniques), py::arg("return_counts") = true), 2);
    py::object shared = vc[0][vc[1].attr("__gt__")(py::int_(1))];
    if (py::len(shared))
        raise(
            PyExc_ValueError,
            "train_valid_test_splits: the rows " +
                py::str(shared[py::slice(py::none(), py::int_(10), py::none())].attr("tolist")()).cast<std::string>() +
                (py::len(shared) > 10 ? " (and more)" : "") +
                " are in more than one part: each row may be in one part only");
    return rows;
}

// The text of the encoded column that a bias value given as a number stands
// for: its own text form ('1' for 1), or for a bool column 'True' or 'False'
// when the value equals that bool (1, 0.0, np.int64(1)); None when neither
// is held, the value is text already, or it cannot be told (a value whose
// str or comparison raises, pd.NA, an array).
py::object text_to_pass(py::handle value, py::handle held) {
    if (PyUnicode_Check(value.ptr())) return py::none();
    try {
        py::str text(value);
        if (contains(held, text)) return text;
        for (bool b : {true, false}) {
            py::str spelled(b ? "True" : "False");
            if (contains(held, spelled) && equal(value, py::bool_(b))) return spelled;
        }
    } catch (py::error_already_set& e) {
        if (!is_exception_subclass(e)) throw;
    }
    return py::none();
}

// The bias_params field `field` in the encoding of `column`. The encoder's
// own error on a value it was not fitted on names neither the field nor the
// column: a note adds both and the values the column holds. The usual cause is
// a number (1 of a 0/1 column) where EncodeLabels was fitted on the text "1":
// the note then names the text to pass.
py::object encode_value(py::handle encoder, py::handle column, const char* which, py::handle bias_params,
                        const char* field, py::handle label) {
    py::object value = bias_params.attr(field);
    py::object le = column_encoder(encoder, column, which, label, bias_params.attr("protected"));
    py::list one;
    one.append(value);
    try {
        return le.attr("transform")(one)[py::int_(0)];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        add_note(e, [&] {
            py::object classes = builtin("getattr")(le, "classes_", py::none());
            if (classes.is_none()) return std::string();
            py::object held = global("np").attr("asarray")(classes).attr("tolist")();
            std::string note = std::string("bias_params.") + field + " is " + shown(value) + ", a value the " + which +
                               " column " + shown(column) + " does not hold; it holds " + utils::first_values(held);
            py::object text = text_to_pass(value, held);
            if (!text.is_none())
                note += ". The column is encoded through its values' text form (EncodeLabels): pass " + shown(text);
            return note;
        });
        throw;
    }
}

// Each bias value must occur in its column: one that does not would leave a
// group or an outcome without rows and every metric on it undefined.
void require_value(py::handle column, py::handle value, const char* field, const std::string& where) {
    if (truth(global("np").attr("any")(eq(column, value)))) return;
    raise(PyExc_ValueError,
          std::string("'") + field + "' value " + shown(value) + " from bias_params is not found in the " + where);
}

// Every label must be one of the two outcomes: a third class (or a missing
// label, which an encoder turns into a class of its own) would be fitted and
// measured as if it were an outcome. The message names the other values as
// the caller wrote them.
void require_outcomes(py::handle labels, py::handle bias_params, py::handle given_bias, py::handle encoder,
                      py::handle label, py::handle label_text) {
    py::object np = global("np");
    py::object outcome = np.attr("logical_or")(eq(labels, bias_params.attr("positive_outcome_label")),
                                               eq(labels, bias_params.attr("negative_outcome_label")));
    py::object other = np.attr("logical_not")(outcome).attr("astype")(builtin("bool"));
    if (!py::bool_(np.attr("any")(other))) return;
    py::object values = global("pd").attr("unique")(labels[other]);
    if (!is_none(encoder)) {
        // the codes back to the caller's values; an encoder that cannot do
        // that leaves the codes in the message
        py::object le = column_encoder(encoder, label, "label", label_text, bias_params.attr("protected"));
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
    // an encoder has made the missing labels texts ('None', 'nan'), which a
    // Dropna after it no longer sees as missing
    std::string advice = is_none(encoder) ? "(Dropna, first among the transforms, drops the rows with a missing value)"
                                          : "(transforms=[Dropna, EncodeLabels] drops the rows with a missing value; "
                                            "Dropna after EncodeLabels finds none)";
    raise(PyExc_ValueError, "the label column " + shown(label_text) + " holds values other than the outcome labels " +
                                shown(given_bias.attr("positive_outcome_label")) + " and " +
                                shown(given_bias.attr("negative_outcome_label")) + ": " + utils::first_values(values) +
                                ". Keep only the rows with an outcome label " + advice +
                                " or map the other values to one of the two");
}

VORN_SIGNATURE(InitArgs, (self), (data, .none()), (label, .none()), (names_col, .none()), (cat_col, .none()),
               (cont_col, .none()), (bias_params, .none().t(m.attr("BiasParams"))), (train_valid_test_splits, .none()),
               (transforms, .none()), (random_seed, .d(py::int_(2))), (name, .none()));

// What the constructor works on, stage after stage.
struct Table {
    // After the transforms `data` is np.asarray of the transformed table;
    // for a frame of int64 and float64 columns it is made only when needed,
    // and the cells are read from `columns` in the type np.asarray gives.
    py::object data, frame, label, label_text, names, cat_col, cont_col;
    std::vector<py::object> columns;  // the frame's columns as 1-D arrays
    py::object dtype;                 // np.asarray(frame).dtype, with `columns`
    py::object bias_params, given_bias, protected_name, encoder;
    std::array<py::object, 3> parts;                // row positions: train, valid, test
    Py_ssize_t protected_pos = -1, label_pos = -1;  // column positions in the data
    py::object features, keep_all;                  // feature names, their column positions
    size_t n_features = 0;
};

// The required arguments, the column names and types, and the protected column.
void read_columns(py::handle self, Args& a, Table& t) {
    using A = InitArgs;
    py::object np = global("np");
    py::object str = builtin("str");
    t.data = a.obj(A::data);
    t.label = a.obj(A::label);
    // the runs of blanks (GAP) are part of these messages
    if (t.data.is_none())
        raise(PyExc_ValueError, "'data' must not be empty. Please pass in the" + GAP + "dataset to be analyzed");
    if (t.label.is_none())
        raise(PyExc_ValueError, "'label' must not be empty. Please pass in the" + GAP + "label to be predicted");
    t.label_text = PyUnicode_Check(t.label.ptr()) ? t.label : py::str(t.label);
    self.attr("label") = t.label_text;
    if (a[A::names_col].is_none())
        raise(PyExc_ValueError, "'names_col' must not be empty. Please pass in" + GAP + "the list of column names");
    t.names = np.attr("asarray")(a[A::names_col], py::arg("dtype") = str);
    if (!contains(t.names, t.label_text)) raise(PyExc_ValueError, "'label' column name is not found in the dataset");

    if (a[A::cat_col].is_none() || a[A::cont_col].is_none()) {
        auto typed = unpack(utils::guess_cont_cat_with(global("guess_cont_cat_col"), t.data, t.names), 2);
        t.cat_col = typed[0];
        t.cont_col = typed[1];
    } else {
        t.cat_col = np.attr("asarray")(a[A::cat_col], py::arg("dtype") = str);
        t.cont_col = np.attr("asarray")(a[A::cont_col], py::arg("dtype") = str);
    }
    t.bias_params = a.obj(A::bias_params);
    if (t.bias_params.is_none())
        raise(PyExc_ValueError,
              "'bias_params' must not be empty. Please pass in" + GAP + "the parameters for the debiasing analysis");
    t.protected_name = t.bias_params.attr("protected");
    if (!contains(t.names, t.protected_name))
        raise(PyExc_ValueError, "'protected' column name from bias_params is not" + GAP + "found in the dataset");
    if (first_position(t.names, t.protected_name) == first_position(t.names, t.label_text))
        raise(PyExc_ValueError, "'label' names the protected column " + shown(t.label_text) +
                                    " of bias_params: the label must be a column of its own");
    self.attr("random_seed") = a[A::random_seed];
}

// A frame whose every column is numpy's int64 or float64: its columns, and
// the type np.asarray gives it (float64, or int64 when no column is float64),
// kept in `t` in place of that array; `t.data` stays the frame.
bool numeric_columns(Table& t) {
    if (!is_dataframe(t.data)) return false;
    py::list dtypes = t.data.attr("dtypes").attr("tolist")();
    if (dtypes.empty()) return false;
    bool any_float = false;
    for (py::handle dtype : dtypes) {
        auto kind = kernel_dtype(dtype);
        if (kind != kernels::DType::I64 && kind != kernels::DType::F64) return false;
        any_float = any_float || kind == kernels::DType::F64;
    }
    py::object iloc = t.data.attr("iloc");
    py::slice all_rows = py::slice(py::none(), py::none(), py::none());
    std::vector<py::object> columns;
    for (size_t j = 0; j < dtypes.size(); ++j) {
        py::object column = iloc[py::make_tuple(all_rows, py::int_(j))].attr("to_numpy")();
        if (!as_span(column)) return false;
        columns.push_back(column);
    }
    t.frame = t.data;
    t.data = py::object();
    t.columns = std::move(columns);
    t.dtype = global("np").attr("dtype")(any_float ? "float64" : "int64");
    return true;
}

// The transforms in order, and the bias parameters in the encoding of the
// last encoder a transform returned: a transform that returns none (Dropna)
// after an encoding one keeps the encoding in force.
void transform(py::handle self, py::handle transforms, Table& t) {
    t.given_bias = t.bias_params;
    t.encoder = py::none();
    if (!transforms.is_none()) {
        for (py::handle procedure : transforms) {
            auto result = unpack(
                procedure.attr("encode")(py::arg("data") = t.data, py::arg("cat_col") = t.cat_col,
                                         py::arg("cont_col") = t.cont_col, py::arg("bias_params") = t.bias_params),
                2);
            t.data = result[0];
            if (!result[1].is_none()) t.encoder = result[1];
        }
    }
    self.attr("encoder") = t.encoder;
    if (!t.encoder.is_none()) {
        py::object bp = t.bias_params, column = t.protected_name;
        py::handle l = t.label_text;
        py::object privileged = encode_value(t.encoder, column, "protected", bp, "privileged", l);
        py::object unprivileged = encode_value(t.encoder, column, "protected", bp, "unprivileged", l);
        py::object positive = encode_value(t.encoder, t.label, "label", bp, "positive_outcome_label", l);
        py::object negative = encode_value(t.encoder, t.label, "label", bp, "negative_outcome_label", l);
        t.bias_params = global("BiasParams")(column, privileged, unprivileged, positive, negative);
    }
    self.attr("bias_params") = t.bias_params;

    Py_ssize_t n_names = py::len(t.names), width = -1;
    if (numeric_columns(t)) {
        width = static_cast<Py_ssize_t>(t.columns.size());
    } else {
        t.data = global("np").attr("asarray")(t.data);
        if (t.data.attr("ndim").cast<long>() == 2) width = t.data.attr("shape")[py::int_(1)].cast<Py_ssize_t>();
    }
    if (width >= 0 && width != n_names)
        raise(PyExc_ValueError, "'names_col' holds " + std::to_string(n_names) + " names but the data has " +
                                    std::to_string(width) + " columns");
}

// np.asarray of the transformed table, made on first use.
py::handle data_array(Table& t) {
    if (!t.data) t.data = global("np").attr("asarray")(t.frame);
    return t.data;
}

// Column j of the table in the table's type.
py::object column_values(Table& t, Py_ssize_t j) {
    if (t.columns.empty()) {
        py::slice all_rows = py::slice(py::none(), py::none(), py::none());
        return data_array(t)[py::make_tuple(all_rows, j)];
    }
    const py::object& column = t.columns[static_cast<size_t>(j)];
    if (equal(column.attr("dtype"), t.dtype)) return column;
    return column.attr("astype")(t.dtype);
}

// Row positions of the three parts: drawn by ratios (60/20/20 by default), or
// given as three lists of positions.
void split_rows(py::handle self, py::handle splits, py::handle random_seed, Table& t) {
    self.attr("splits") = py::none();
    Py_ssize_t n_rows = PyObject_Length(t.data ? t.data.ptr() : t.frame.ptr());
    if (n_rows < 0) throw py::error_already_set();
    // the package's split reads only the number of rows; a replacement gets the array
    auto split = [&](py::handle ratios) {
        py::object fn = global("split_dataset");
        py::object data =
            utils::is_split_dataset(fn) ? py::object() : py::reinterpret_borrow<py::object>(data_array(t));
        return utils::split_with(fn, data, n_rows, ratios, random_seed);
    };
    if (splits.is_none()) {
        py::list ratios;
        for (double r : {0.6, 0.2, 0.2}) ratios.append(r);
        self.attr("splits") = ratios;
        t.parts = split(ratios);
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
        for (auto& l : lengths) ratios.append(steal(PyNumber_TrueDivide(l.ptr(), total.ptr())));
        self.attr("splits") = ratios;
        t.parts = positions;
    } else {
        self.attr("splits") = splits[py::slice(py::none(), py::none(), py::none())];
        t.parts = split(splits);
    }
}

// Protected and label columns out of the features, by their first position;
// the label is looked up once the protected name is gone.
void locate_columns(Table& t) {
    py::object np = global("np");
    Py_ssize_t p = first_position(t.names, t.protected_name);
    py::object rest = np.attr("delete")(t.names, p);
    Py_ssize_t l_short = first_position(rest, t.label_text);
    if (l_short < 0) raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    Py_ssize_t l = l_short < p ? l_short : l_short + 1;
    t.protected_pos = p;
    t.label_pos = l;
    t.features = np.attr("delete")(rest, l_short);
    t.cat_col = without(without(t.cat_col, t.protected_name), t.label_text);
    t.cont_col = without(without(t.cont_col, t.protected_name), t.label_text);
    py::list keep;
    Py_ssize_t n_names = py::len(t.names);
    for (Py_ssize_t j = 0; j < n_names; ++j)
        if (j != p && j != l) keep.append(j);
    t.n_features = keep.size();
    t.keep_all = np.attr("asarray")(keep, py::arg("dtype") = np.attr("intp"));
}

// Every bias value occurs in its column, and every label is an outcome.
void check_values(Table& t) {
    py::object protected_values = column_values(t, t.protected_pos);
    py::object labels = column_values(t, t.label_pos);
    std::string protected_column = "protected column '" + py::str(t.protected_name).cast<std::string>() + "'";
    std::string label_column = "label column '" + t.label_text.cast<std::string>() + "'";
    require_value(protected_values, t.bias_params.attr("privileged"), "privileged", protected_column);
    require_value(protected_values, t.bias_params.attr("unprivileged"), "unprivileged", protected_column);
    require_value(labels, t.bias_params.attr("positive_outcome_label"), "positive_outcome_label", label_column);
    require_value(labels, t.bias_params.attr("negative_outcome_label"), "negative_outcome_label", label_column);
    require_outcomes(labels, t.bias_params, t.given_bias, t.encoder, t.label, t.label_text);
}

// One gather per part: fresh arrays, so freezing them touches nothing else.
// The test features keep the same (at most 15) columns as the dataset.
void build_parts(py::handle self, py::handle name, Table& t) {
    py::object ix = global("np").attr("ix_");
    py::object keep_test = t.n_features > 15 ? t.keep_all[py::slice(py::none(), py::int_(15), py::none())] : t.keep_all;
    py::object out[3][3];
    auto keep = int64_values(t.keep_all), keep_few = int64_values(keep_test);
    // the cells of the columns at `positions`, from the frame's columns or the array
    auto cells = [&](const Positions& positions, const Positions& columns, bool flat) {
        if (t.columns.empty()) return gather_columns(t.data, positions, columns, flat);
        std::vector<py::object> picked;
        for (std::int64_t j : columns) picked.push_back(t.columns[static_cast<size_t>(j)]);
        return gather_from_columns(picked, positions, t.dtype, flat);
    };
    for (int i = 0; i < 3; ++i) {
        py::object rows = as_rows(t.parts[i]);
        // a plain table's cells are copied in C++; numpy's indexing otherwise
        if (auto positions = int64_values(rows); positions && keep && keep_few) {
            out[i][0] = cells(*positions, i == 2 ? *keep_few : *keep, false);
            out[i][1] = cells(*positions, {t.label_pos}, true);
            out[i][2] = cells(*positions, {t.protected_pos}, true);
        }
        if (!out[i][0]) out[i][0] = getitem(data_array(t), ix(rows, i == 2 ? keep_test : t.keep_all));
        if (!out[i][1]) out[i][1] = getitem(data_array(t), py::make_tuple(rows, t.label_pos));
        if (!out[i][2]) out[i][2] = getitem(data_array(t), py::make_tuple(rows, t.protected_pos));
    }

    py::dict col;
    col["features_col"] = t.features;
    col["cat_col"] = t.cat_col;
    col["cont_col"] = t.cont_col;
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
}

py::object loader_init(Args& a) {
    using A = InitArgs;
    py::handle self = a[A::self];
    Table t;
    read_columns(self, a, t);
    transform(self, a[A::transforms], t);
    split_rows(self, a[A::train_valid_test_splits], a[A::random_seed], t);
    locate_columns(t);
    check_values(t);
    build_parts(self, a[A::name], t);
    return py::none();
}

// What both table loaders take after their table.
#define VORN_LOADER_OPTIONS                                                                                         \
    (label, .none()), (names_col, .none()), (cat_col, .none()), (cont_col, .none()), (bias_params, .none()),        \
        (train_valid_test_splits, .none()), (transforms, .none()), (random_seed, .d(py::int_(2))), (name, .none()), \
        (kwargs, .starstar())
VORN_SIGNATURE(PandasArgs, (data, .none()), VORN_LOADER_OPTIONS);
VORN_SIGNATURE(CsvArgs, (filepath, .none()), VORN_LOADER_OPTIONS);
#undef VORN_LOADER_OPTIONS
VORN_SIGNATURE(InsertArgs, (self), (dataset, .t(m.attr("Dataset"))));

// DatasetLoader(data=..., ...) from a table loader's arguments.
template <class A>
py::object make_loader(Args& a, py::handle data, py::handle names_col) {
    py::dict kw;
    kw["data"] = data;
    kw["label"] = a[A::label];
    kw["names_col"] = names_col;
    kw["cat_col"] = a[A::cat_col];
    kw["cont_col"] = a[A::cont_col];
    kw["bias_params"] = a[A::bias_params];
    kw["transforms"] = a[A::transforms];
    kw["train_valid_test_splits"] = a[A::train_valid_test_splits];
    kw["random_seed"] = a[A::random_seed];
    kw["name"] = a[A::name];
    return global("DatasetLoader")(**kw);
}

py::object from_pandas(Args& a) {
    using A = PandasArgs;
    py::handle data = a[A::data];
    if (!py::isinstance(data, global("pd").attr("DataFrame")))
        raise(PyExc_TypeError, "'data' must be a Pandas DataFrame object");
    py::object names = is_none(a[A::names_col]) ? py::object(data.attr("columns").attr("values")) : a.obj(A::names_col);
    return make_loader<A>(a, data, names);
}

py::object from_csv(Args& a) {
    using A = CsvArgs;
    if (equal(a[A::filepath], py::str("")))
        raise(PyExc_ValueError, "'filepath' must be a valid file path to a csv file");
    py::object frame = global("pd").attr("read_csv")(a[A::filepath], **a.dict(A::kwargs));
    py::object names =
        is_none(a[A::names_col]) ? py::object(frame.attr("columns").attr("values")) : a.obj(A::names_col);
    return make_loader<A>(a, frame, names);
}

py::object self_field(Args& a, const char* field) { return a[SelfArgs::self].attr(field); }

void body(py::module_ m) {
    m.attr("pd") = pandas();
    m.attr("np") = numpy();
    m.attr("BiasParams") = import_from("vorn_core.biasparams", "BiasParams");
    m.attr("guess_cont_cat_col") = import_from("vorn_core.utils", "guess_cont_cat_col");
    m.attr("split_dataset") = import_from("vorn_core.utils", "split_dataset");
    m.attr("Dataset") = import_from("vorn_core.dataset", "Dataset");

    ClassBuilder cb(m, "DatasetLoader");
    cb.doc(R"(One table loaded for analysis.

Types its columns (unless both column lists are given), applies the
transforms in order, encodes the bias parameters with the last encoder a
transform returned, splits the rows (60/20/20 % by default) and builds the
read-only initial Dataset of the training and validation rows without the
protected and label columns. The test rows are kept apart in `test_data`
(with the same, at most 15, feature columns).

Raises ValueError when `names_col` does not name every column of the
transformed table, or when a value of `bias_params` does not occur in the
protected or the label column.)");
    cb.method({.name = "__init__", .params = InitArgs::params(m), .impl = loader_init});
    auto getter = [&](const char* name, Impl impl) {
        cb.method({.name = name, .params = SelfArgs::params(), .impl = std::move(impl)});
    };
    getter("get_initial_dataset", [](Args& a) { return self_field(a, "initial_dataset"); });
    getter("get_test_data", [](Args& a) { return self_field(a, "test_data"); });
    getter("get_all_repaired_dataset",
           [](Args& a) { return steal(PyObject_GetIter(self_field(a, "repaired_datasets").ptr())); });
    getter("get_latest_repaired_dataset",
           [](Args& a) -> py::object { return self_field(a, "repaired_datasets")[py::int_(-1)]; });
    cb.method({.name = "insert_repaired_dataset", .params = InsertArgs::params(m), .impl = [](Args& a) -> py::object {
                   py::handle self = a[InsertArgs::self], dataset = a[InsertArgs::dataset];
                   self.attr("repaired_datasets").attr("append")(dataset);
                   self.attr("history").attr("append")(dataset.attr("get_dataset_history")());
                   return py::none();
               }});
    cb.build();

    def(m, {.name = "dataset_loader_from_pandas",
            .doc = R"(Build a DatasetLoader from a pandas DataFrame.

`names_col` defaults to the frame's column labels; extra keyword
arguments are ignored.)",
            .params = PandasArgs::params(m),
            .impl = from_pandas});
    def(m, {.name = "dataset_loader_from_csv",
            .doc = R"(Build a DatasetLoader from a CSV file read with pandas' read_csv.

Extra keyword arguments are read_csv's options; `names_col` defaults to
the labels of the columns read.)",
            .params = CsvArgs::params(m),
            .impl = from_csv});
}

ModuleRegistrar reg("vorn_core.dataset_loader", body);

}  // namespace
}  // namespace vorn
