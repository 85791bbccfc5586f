// vorn_core.transforms: the built-in transforms applied by the dataset loader.
#include "py/binding.hpp"
#include "utils.hpp"

namespace vorn {
namespace {

VORN_SIGNATURE(DropnaArgs, (data, .none()), (kwargs, .starstar()));
VORN_SIGNATURE(EncodeArgs, (data, .none()), (cont_col, .none()), (cat_col, .none()), (kwargs, .starstar()));
VORN_SIGNATURE(DecodeArgs, (encoder, .none()), (data, .none()), (cont_col, .none()), (cat_col, .none()),
               (kwargs, .starstar()));

// The runs of blanks inside these two messages are part of them.
const std::string NO_CAT =
    "'cat_col' must not be empty. Please pass in the" + std::string(30, ' ') + "list of columns with categorical data ";
const std::string NO_CONT =
    "'cont_col' must not be empty. Please pass in the" + std::string(29, ' ') + "list of columns with continuous data ";

py::object dropna_encode(Args& a) {
    py::handle data = a[DropnaArgs::data];
    py::object table;
    py::object np = global("np");
    if (py::isinstance(data, global("pd").attr("DataFrame"))) {
        table = data.attr("dropna")(py::arg("axis") = 0);
    } else if (py::isinstance(data, np.attr("ndarray"))) {
        py::object holds_nan = np.attr("isnan")(data).attr("any")(py::arg("axis") = 1);
        table = data[steal(PyNumber_Invert(holds_nan.ptr()))];
    } else {
        raise(PyExc_TypeError, "'data' must be a Pandas DataFrame object or a numpy array");
    }
    return py::make_tuple(table, py::none());
}

// pd.concat([data.loc[:, cont_col], coded], axis=1)
py::object beside_continuous(py::handle data, py::handle cont_col, py::object coded) {
    py::object continuous = data.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), cont_col)];
    py::list frames;
    frames.append(continuous);
    frames.append(coded);
    return global("pd").attr("concat")(frames, py::arg("axis") = 1);
}

// An empty frame on data's index, for the coded columns: made with the index
// rather than given it afterwards, so that no categorical column at all still
// lines up with the rows.
py::object frame_on_index(py::handle data) {
    return global("pd").attr("DataFrame")(py::arg("index") = data.attr("index"));
}

// Every listed name must be a column of the frame. Names arrive as text (the
// loader turns them into strings), so a frame labelled by numbers needs its
// labels as text too: say so rather than fail with a bare KeyError.
void require_columns(py::handle data, py::handle names) {
    py::object columns = data.attr("columns");
    for (py::handle name : names) {
        if (contains(columns, name)) continue;
        std::string text = py::str(name);
        std::string message = "EncodeLabels: " + shown(name) + " is not a column of the data frame";
        for (py::handle c : columns)
            if (py::str(c).cast<std::string>() == text) {
                message +=
                    "; its column labels are not text while the column names are: give the frame text labels, "
                    "for example data.rename(columns=str)";
                break;
            }
        raise(PyExc_KeyError, message);
    }
}

// column.astype(str) as pandas 1.5 gives it. Newer pandas keeps missing values
// missing (NaN) there, where 1.5 writes each one's str ('nan', 'None', 'NaT'):
// those are written here, so the codes and classes are the same on every pandas.
// Nothing is written into the caller's column or memory it shares: pandas 1.5's
// astype(str) writes the texts into the object array it is given when that
// array's dtype is not numpy's own object dtype (an unpickled frame's is not),
// so it is given a copy; and pandas 3's to_numpy(copy=True) of a str column can
// still share the column's memory, so the texts go into an array numpy copies.
py::object string_forms(py::handle column) {
    py::object np = global("np");
    py::object text = column.attr("copy")(py::arg("deep") = true).attr("astype")(builtin("str"));
    py::object missing = text.attr("isna")().attr("to_numpy")();
    py::object where = np.attr("flatnonzero")(missing);
    if (py::len(where) == 0) return text;
    py::object object = builtin("object");
    py::object forms = np.attr("array")(text.attr("to_numpy")(py::arg("dtype") = object), py::arg("dtype") = object,
                                        py::arg("copy") = true);
    py::object values = column.attr("to_numpy")(py::arg("dtype") = object);
    for (py::handle i : where) forms[i] = py::str(values[i]);
    return forms;
}

py::object encode_labels_encode(Args& a) {
    using A = EncodeArgs;
    py::handle data = a[A::data], cont_col = a[A::cont_col], cat_col = a[A::cat_col];
    if (!py::isinstance(data, global("pd").attr("DataFrame")))
        raise(PyExc_TypeError, "'data' must be a Pandas DataFrame object");
    py::object order = data.attr("columns").attr("values").attr("tolist")();
    if (cat_col.is_none()) raise(PyExc_ValueError, NO_CAT);
    if (cont_col.is_none()) raise(PyExc_ValueError, NO_CONT);
    // a repeated name would select all its columns at once: the encoder would be
    // fitted on several columns and the result would hold each of them again
    if (std::string repeated = utils::repeated_columns(data); !repeated.empty())
        raise(PyExc_ValueError, "EncodeLabels: " + repeated);
    require_columns(data, cat_col);
    require_columns(data, cont_col);
    py::dict encoder;
    py::object coded = frame_on_index(data);
    py::object label_encoder = global("LabelEncoder");
    for (py::handle name : cat_col) {
        py::object le = label_encoder();
        encoder[name] = le;
        py::object text = string_forms(data[name]);
        le.attr("fit")(text);
        coded[name] = le.attr("transform")(text);
    }
    py::object joined = beside_continuous(data, cont_col, coded);
    try {
        return py::make_tuple(joined[order].attr("copy")(), encoder);
    } catch (py::error_already_set& e) {
        // pandas names the columns it misses, not why they are missing
        if (!e.matches(PyExc_KeyError)) throw;
        add_note(e, [&] {
            py::list unlisted;
            for (py::handle name : order)
                if (!contains(cat_col, name) && !contains(cont_col, name)) unlisted.append(name);
            if (unlisted.empty()) return std::string();
            return "EncodeLabels keeps only the columns named in cat_col and cont_col, and " +
                   utils::column_names(unlisted) + (unlisted.size() == 1 ? " is" : " are") +
                   " in neither: name every column of the table in one of the two lists, the label and the "
                   "protected column among cat_col";
        });
        throw;
    }
}

py::object encode_labels_decode(Args& a) {
    using A = DecodeArgs;
    py::handle encoder = a[A::encoder], data = a[A::data], cont_col = a[A::cont_col], cat_col = a[A::cat_col];
    if (cat_col.is_none()) raise(PyExc_ValueError, NO_CAT);
    if (cont_col.is_none()) raise(PyExc_ValueError, NO_CONT);
    py::object decoded = frame_on_index(data);
    for (py::handle name : cat_col) decoded[name] = encoder[name].attr("inverse_transform")(data[name]);
    return beside_continuous(data, cont_col, decoded).attr("copy")();
}

void body(py::module_ m) {
    m.attr("pd") = pandas();
    m.attr("np") = numpy();
    m.attr("LabelEncoder") = import_from("sklearn.preprocessing", "LabelEncoder");

    ClassBuilder dropna(m, "Dropna");
    dropna.static_method({.name = "encode", .params = DropnaArgs::params(m), .impl = dropna_encode});
    dropna.build();

    ClassBuilder labels(m, "EncodeLabels");
    labels.static_method({.name = "encode", .params = EncodeArgs::params(m), .impl = encode_labels_encode});
    labels.static_method({.name = "decode", .params = DecodeArgs::params(m), .impl = encode_labels_decode});
    labels.build();
}

ModuleRegistrar reg("vorn_core.transforms", body);

}  // namespace
}  // namespace vorn
