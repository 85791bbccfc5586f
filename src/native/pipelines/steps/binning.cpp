// BinningStep and make_binned_dataset: continuous features replaced by the
// number of their quantile bin, thresholds taken from the training rows.
#include "../../dataset.hpp"
#include "steps.hpp"

#include <pybind11/numpy.h>

#include "../../kernels/binning.hpp"
#include "../../py/arrays.hpp"
#include "../../py/unlocked.hpp"

#include <optional>

namespace vorn::steps {
namespace {

namespace kn = vorn::kernels;

// The quantile levels as numpy.quantile sees them (np.asanyarray of the
// step's list), when the kernel can take them.
struct Levels {
    std::vector<double> values;
    kn::QuantileLevels q;
    bool usable = false;
};

Levels levels_of(py::handle quantiles) {
    Levels lv;
    if (!PyList_Check(quantiles.ptr()) && !PyTuple_Check(quantiles.ptr()) && !py::isinstance<py::array>(quantiles))
        return lv;
    py::object arr;
    try {
        arr = global("np").attr("asanyarray")(quantiles);
    } catch (py::error_already_set& e) {
        if (!is_exception_subclass(e)) throw;
        return lv;  // numpy.quantile raises it again, in its place
    }
    py::array a = py::reinterpret_borrow<py::array>(arr);
    auto t = kernel_dtype(a.dtype());
    if (!py::type::of(arr).is(global("np").attr("ndarray")) || a.ndim() != 1 || !t || *t == kn::DType::F32) return lv;
    // integer and bool levels make integer virtual indexes: no interpolation.
    // A contiguous copy: the levels may be a strided, reversed or broadcast view.
    py::array as_double = global("np").attr("ascontiguousarray")(arr, py::arg("dtype") = global("np").attr("float64"));
    const double* d = static_cast<const double*>(as_double.data());
    lv.values.assign(d, d + as_double.shape(0));
    lv.q = {lv.values.data(), static_cast<std::int64_t>(lv.values.size()), *t != kn::DType::F64};
    lv.usable = true;
    return lv;
}

// the index `[:, i]`
py::tuple all_rows(Py_ssize_t i) { return py::make_tuple(py::slice(py::none(), py::none(), py::none()), i); }

py::object column(py::handle array, Py_ssize_t i) { return py::reinterpret_borrow<py::object>(array)[all_rows(i)]; }

void set_column(py::handle array, Py_ssize_t i, py::handle value) {
    py::reinterpret_borrow<py::object>(array)[all_rows(i)] = value;
}

// array[:, i], or nothing when that fails (the numpy code meets the failure
// again in its place).
py::object try_column(py::handle array, Py_ssize_t i) {
    PyObject* v = PyObject_GetItem(array.ptr(), all_rows(i).ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(v);
}

// Columns of a two-dimensional array, or -1 for any other shape (numpy
// reports that in its place).
Py_ssize_t width_of(py::handle array) {
    py::object shape = array.attr("shape");
    if (py::len(shape) != 2) return -1;
    return py::cast<Py_ssize_t>(shape[py::int_(1)]);
}

// Column i as a kernel job when its training and validation columns and both
// destinations are plain numeric arrays.
void add_job(py::object& train, py::object& valid, std::optional<size_t>& job, std::vector<kn::BinJob>& jobs,
             py::handle x_train, py::handle x_valid, py::handle x_train_b, py::handle x_valid_b, Py_ssize_t i) {
    train = try_column(x_train, i);
    if (!train) return;
    valid = try_column(x_valid, i);
    if (!valid) return;
    auto tr = as_span(train), va = as_span(valid);
    auto tr_out = out_column(x_train_b, i), va_out = out_column(x_valid_b, i);
    if (!tr || !va || !tr_out || !va_out) return;
    job = jobs.size();
    jobs.push_back({*tr, *va, *tr_out, *va_out});
}

// The thresholds as numpy.quantile gives them: float64, or the column's dtype
// for integer levels.
py::object thresholds_array(const kn::Thresholds& r, py::handle train) {
    py::array_t<double> thr(static_cast<py::ssize_t>(r.values.size()));
    std::copy(r.values.begin(), r.values.end(), thr.mutable_data());
    if (r.dtype != kn::DType::F64) return thr.attr("astype")(train.attr("dtype"));
    return thr;
}

// One feature of the dataset, in column order.
struct Column {
    py::object name, train, valid;
    bool continuous = false;
    std::optional<size_t> job;  // its kernel job, when the kernel takes it
};

// A binning in progress: the arrays, the columns, the kernel's jobs and the
// thresholds made so far.
struct Binning {
    py::object x_train, x_valid, x_train_b, x_valid_b, quantiles;
    std::vector<Column> columns;
    std::vector<kn::BinJob> jobs;
    std::optional<py::error_already_set> failed;  // raised once the columns before it are binned
    py::dict thresholds;
};

// The feature names, which are continuous, and the kernel's jobs for the
// continuous columns it can take. An error while reading names is kept to be
// raised in its place, after the columns before it.
void read_columns(Binning& b, const Levels& levels, py::handle features, py::handle cont) {
    try {
        for (py::handle name : features) {
            Column feature{py::reinterpret_borrow<py::object>(name)};
            int is_cont = PySequence_Contains(cont.ptr(), name.ptr());
            if (is_cont < 0) throw py::error_already_set();
            feature.continuous = is_cont;
            if (feature.continuous && levels.usable)
                add_job(feature.train, feature.valid, feature.job, b.jobs, b.x_train, b.x_valid, b.x_train_b,
                        b.x_valid_b, b.columns.size());
            b.columns.push_back(std::move(feature));
        }
    } catch (py::error_already_set& e) {
        if (!is_exception_subclass(e)) throw;
        b.failed = e;
        return;
    }
    // every column of the binned arrays is written from a named feature: a
    // name list of another length would leave columns unset
    Py_ssize_t w_train = width_of(b.x_train), w_valid = width_of(b.x_valid), n = b.columns.size();
    if ((w_train >= 0 && w_train != n) || (w_valid >= 0 && w_valid != n))
        raise(PyExc_ValueError, "'features_col' names " + std::to_string(n) + " columns but the feature arrays have " +
                                    std::to_string(w_train) + " (x_train) and " + std::to_string(w_valid) +
                                    " (x_valid)");
}

// Every column in order: copied when categorical, its thresholds from the
// kernel's result, or numpy's quantile and digitize where the kernel did not
// bin it.
void fill_columns(Binning& b, const std::vector<kn::Thresholds>& results) {
    py::object quantile = global("np").attr("quantile"), digitize = global("np").attr("digitize");
    for (size_t idx = 0; idx < b.columns.size(); ++idx) {
        Column& feature = b.columns[idx];
        if (!feature.continuous) {
            set_column(b.x_train_b, idx, column(b.x_train, idx));
            set_column(b.x_valid_b, idx, column(b.x_valid, idx));
            continue;
        }
        if (feature.job && results[*feature.job].status == kn::Status::Ok) {
            b.thresholds[feature.name] = thresholds_array(results[*feature.job], feature.train);
            continue;
        }
        py::object c = feature.train ? feature.train : column(b.x_train, idx);
        py::object thr = quantile(c, b.quantiles, py::arg("axis") = 0);
        b.thresholds[feature.name] = thr;
        set_column(b.x_train_b, idx, digitize(c, thr, py::arg("right") = true));
        set_column(b.x_valid_b, idx, digitize(column(b.x_valid, idx), thr, py::arg("right") = true));
    }
}

void publish(py::handle store, py::handle dataset, const Binning& b) {
    py::object binned = global("make_binned_dataset")(
        dataset, b.x_train_b, dataset.attr("y_train"), dataset.attr("protected_train"), b.x_valid_b,
        dataset.attr("y_valid"), dataset.attr("protected_valid"), dataset.attr("col"), py::none());
    store.attr("binned_dataset") = binned;
    store.attr("feature_thresholds") = b.thresholds;
}

py::object binning_execute(Args& a) {
    using A = ExecutePlainArgs;
    py::handle self = a[A::self], log = a[A::log], pipeline = a[A::pipeline];
    py::object np = global("np");
    py::object dataset = pipeline.attr("store").attr("dataset");
    Binning b;
    b.x_train = dataset.attr("x_train");
    b.x_valid = dataset.attr("x_valid");
    b.x_train_b = np.attr("empty")(b.x_train.attr("shape"));
    b.x_valid_b = np.attr("empty")(b.x_valid.attr("shape"));
    py::object col = dataset.attr("col");
    py::object features = col["features_col"];
    py::object cont = col["cont_col"];
    if (cont.is_none()) {
        log.attr("info")("Nothing to bin: the dataset has no continuous columns");
        return py::none();
    }
    b.quantiles = self.attr("binning_quantiles");
    Levels levels = levels_of(b.quantiles);

    read_columns(b, levels, features, cont);
    std::vector<kn::Thresholds> results;
    if (!b.jobs.empty()) {
        std::int64_t values = 0;
        for (const kn::BinJob& j : b.jobs) values += j.train.size + j.valid.size;
        results = unlocked(values, [&](int limit) { return kn::bin_columns(b.jobs, levels.q, limit); });
    }
    fill_columns(b, results);
    if (b.failed) throw *b.failed;
    publish(pipeline.attr("store"), dataset, b);
    return py::none();
}

VORN_SIGNATURE(BinnedArgs, (parent_dataset), (x_train_b), (y_train_b), (protected_train_b), (x_valid_b), (y_valid_b),
               (protected_valid_b), (col), (name));

py::object make_binned_dataset(Args& a) {
    using A = BinnedArgs;
    return make_dataset(global("Dataset"), {.x_train = a.obj(A::x_train_b),
                                            .y_train = a.obj(A::y_train_b),
                                            .protected_train = a.obj(A::protected_train_b),
                                            .x_valid = a.obj(A::x_valid_b),
                                            .y_valid = a.obj(A::y_valid_b),
                                            .protected_valid = a.obj(A::protected_valid_b),
                                            .col = a.obj(A::col),
                                            .history = a[A::parent_dataset].attr("history"),
                                            .name = a.obj(A::name)});
}

}  // namespace

void define_binning_step(py::module_ m) {
    py::list levels;
    levels.append(py::int_(0));
    for (double q : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}) levels.append(py::float_(q));
    define_step_class(m, {.name = "BinningStep",
                          .doc = R"( Bin the dataset: replace every continuous feature of the training and the
    validation rows by the number of its quantile bin.

    :param binning_quantiles: the quantile levels (fractions from 0 to 1) at which
        the bin edges of each continuous feature are taken from the training rows.
    )",
                          .init_params = {arg("binning_quantiles").d(levels)},
                          .execute_params = ExecutePlainArgs::params(),
                          .execute = binning_execute});
}

void define_make_binned_dataset(py::module_ m) {
    def(m, {.name = "make_binned_dataset",
            .doc = " create a binned dataset",
            .params = BinnedArgs::params(m),
            .impl = make_binned_dataset});
}

}  // namespace vorn::steps
