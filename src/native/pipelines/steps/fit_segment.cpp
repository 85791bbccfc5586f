// FitSegmentStep: the model fitted (on request) and measured on every segment.
#include "steps.hpp"

#include <pybind11/numpy.h>

#include <tuple>

#include "../../metrics.hpp"
#include "../../rows.hpp"
#include "../../utils.hpp"

namespace vorn::steps {
namespace {

py::object rows_at(py::handle array, py::handle positions) {
    return py::reinterpret_borrow<py::object>(
        array)[global("np").attr("asarray")(positions, global("np").attr("intp"))];
}

// One segment's split: the positions within the segment as they are stored,
// and the rows they select.
struct SegmentSplit {
    py::object train_indx, valid_indx;
    py::object x_train, x_valid, y_train, y_valid, protected_valid;
};

// The split rows gathered straight from the training arrays, when the mask
// gave positions and the package's split gave plain int64 positions; false
// leaves the caller to select them from the segment's arrays.
bool gather_split(SegmentSplit& s, const Training& t, const Positions& rows, const std::array<py::object, 3>& parts,
                  PositionTuples& tuples) {
    auto train = int64_values(parts[0]), valid = int64_values(parts[1]);
    if (!train || !valid) return false;
    auto train_rows = compose(rows, *train), valid_rows = compose(rows, *valid);
    if (!train_rows || !valid_rows) return false;
    s.x_train = gather(t.x, *train_rows);
    s.x_valid = gather(t.x, *valid_rows);
    s.y_train = gather(t.y, *train_rows);
    s.y_valid = gather(t.y, *valid_rows);
    s.protected_valid = gather(t.p, *valid_rows);  // the training part's protected values are not used
    if (!s.x_train || !s.x_valid || !s.y_train || !s.y_valid || !s.protected_valid) return false;
    auto indx = tuples.parts(*train, *valid);
    if (!indx) return false;
    std::tie(s.train_indx, s.valid_indx) = *indx;
    return true;
}

// What every segment is split and measured with.
struct FitInputs {
    py::object store, model, split;
    Training t;
    bool own_split = false;    // the package's split_dataset, not a replacement
    std::int64_t n_rows = -1;  // >= 0: plain training arrays, each segment's rows taken by position
    PositionTuples tuples;
    py::list splits = list_of({py::float_(0.7), py::float_(0.3), py::float_(0.0)});  // one list for every split
    py::int_ seed{4};
};

// The step's results, published once every segment is done.
struct FitResults {
    py::dict segment_data, fit_metrics, bias_metrics, bias_segment, bias_protected;
    py::list failed;
};

FitInputs read_inputs(py::handle self, py::handle store) {
    FitInputs in;
    in.store = py::reinterpret_borrow<py::object>(store);
    in.model = self.attr("model");
    py::object dataset = store.attr("dataset");
    in.t = {dataset.attr("x_train"), dataset.attr("y_train"), dataset.attr("protected_train")};
    if (!truth(in.model.attr("model_fitted"))) in.model.attr("fit")(in.t.x, in.t.y);
    // Plain training arrays: each segment's rows are taken by position, once,
    // instead of through the segment's own copies of them.
    if (auto block = row_block(in.t.x); block && fusable(in.t, block->rows)) in.n_rows = block->rows;
    return in;
}

// The segment's rows split 70/30 with the fixed seed; nothing when the
// split refuses the segment (a ValueError).
std::optional<SegmentSplit> split_segment(FitInputs& in, py::handle mask) {
    std::optional<Positions> rows;
    if (in.n_rows >= 0) rows = mask_positions(mask, in.n_rows);
    // the segment's own arrays, as x_train[mask] etc.: what a replaced split
    // is given, and where rows are taken from without positions
    py::object sx, sy, sp;
    auto segment_arrays = [&] {
        if (sx) return;
        sx = select_rows(in.t.x, mask, rows, in.n_rows);
        sy = select_rows(in.t.y, mask, rows, in.n_rows);
        sp = select_rows(in.t.p, mask, rows, in.n_rows);
    };
    in.split = global("split_dataset");
    in.own_split = utils::is_split_dataset(in.split);
    if (!rows || !in.own_split) segment_arrays();
    std::array<py::object, 3> parts;
    try {
        Py_ssize_t n = 0;  // read by the package's split only
        if (in.own_split) n = rows ? static_cast<Py_ssize_t>(rows->size()) : PyObject_Length(sx.ptr());
        if (n < 0) throw py::error_already_set();
        parts = utils::split_with(in.split, sx, n, in.splits, in.seed);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
    SegmentSplit s;
    if (rows && in.own_split && gather_split(s, in.t, *rows, parts, in.tuples)) return s;
    segment_arrays();
    s.train_indx = in.own_split ? utils::positions_tuple(parts[0]) : parts[0];
    s.valid_indx = in.own_split ? utils::positions_tuple(parts[1]) : parts[1];
    s.x_train = rows_at(sx, s.train_indx);
    s.x_valid = rows_at(sx, s.valid_indx);
    s.y_train = rows_at(sy, s.train_indx);
    s.y_valid = rows_at(sy, s.valid_indx);
    s.protected_valid = rows_at(sp, s.valid_indx);
    return s;
}

// The model refitted on the segment's training part when the step asks for
// it, then measured on its validation part; false when either failed.
bool measure_segment(py::handle self, py::handle log, FitInputs& in, py::handle label, const SegmentSplit& s,
                     FitResults& r) {
    if (truth(self.attr("train_model_segment"))) {
        try {
            in.model.attr("fit")(s.x_train, s.y_train);
        } catch (py::error_already_set& e) {
            if (!is_exception_subclass(e)) throw;
            return false;  // no results from a model that was fitted on other rows
        }
    }
    try {
        py::object pred = in.model.attr("predict")(s.x_valid);
        r.segment_data[label] = py::make_tuple(s.train_indx, s.valid_indx, pred);
        py::dict fit;
        r.fit_metrics[label] = fit;
        py::dict kw = metric_keywords(py::handle(), pred, s.y_valid, s.protected_valid, in.store.attr("bias_params"));
        // the package's metrics on this segment share one counting pass
        metrics::SharedCounts shared;
        for (py::handle metric : self.attr("fit_metrics")) {
            py::object name = metric.attr("__name__");
            py::object all_segment = shared.call(metric, py::handle(), kw)[name];
            py::object protected_segment = shared.call(global("metric_protected"), metric, kw)[name];
            fit[name] = py::make_tuple(all_segment, protected_segment);
        }
        py::object bias = self.attr("bias_metric");
        py::object name = bias.attr("__name__");
        r.bias_segment[label] = shared.call(bias, py::handle(), kw)[name];
        r.bias_metrics[label] = shared.call(global("metric_diff"), bias, kw)[name];
        r.bias_protected[label] = shared.call(global("metric_protected"), bias, kw)[name];
    } catch (py::error_already_set& e) {
        if (!is_exception_subclass(e)) throw;
        log_failure(log, "Failed to calculate failed_fit_segment_labels", e);
        return false;
    }
    return true;
}

void publish(py::handle store, const FitResults& r) {
    store_unless_empty(store, "segment_data", r.segment_data);
    store_unless_empty(store, "segment_fit_metrics", r.fit_metrics);
    store_unless_empty(store, "segment_bias_metrics", r.bias_metrics);
    store_unless_empty(store, "failed_fit_segment_labels", r.failed);
    store_unless_empty(store, "segment_bias_metrics_segment", r.bias_segment);
    store_unless_empty(store, "segment_bias_metrics_protected", r.bias_protected);
}

py::object fit_segment_execute(Args& a) {
    using A = ExecutePlainArgs;
    py::handle self = a[A::self], log = a[A::log], pipeline = a[A::pipeline];
    py::object store = pipeline.attr("store");
    FitInputs in = read_inputs(self, store);
    FitResults r;
    py::object segments = store.attr("segment_labels");
    for (py::handle label : segments) {
        std::optional<SegmentSplit> s = split_segment(in, segments[label]);
        if (!s || !measure_segment(self, log, in, label, *s, r)) r.failed.append(label);
    }
    publish(store, r);
    return py::none();
}

}  // namespace

void define_fit_segment_step(py::module_ m) {
    py::list fit_metrics;
    fit_metrics.append(m.attr("accuracy"));
    py::object List = m.attr("List");
    define_step_class(
        m,
        {.name = "FitSegmentStep",
         .doc = R"( Fit a model to every segment in the training dataset and compute its fit and bias metrics.

    :param model: the model (a Model) that is fitted for and evaluated on every segment.
    :param fit_metrics: the metrics computed for each segment to judge how well the model
        fits it.
    :param bias_metric: the one metric that encodes the fairness definition by which the
        segments are ranked for bias.
    :param train_model_segment: when true the model is trained on each segment; when false
        it is trained once on the whole training data and not per segment.
    )",
         .init_params = {arg("model").t(m.attr("Type")[m.attr("Model")]),
                         arg("fit_metrics").d(fit_metrics).t(List[m.attr("Callable")]),
                         arg("bias_metric").d(m.attr("true_pos_rate")), arg("train_model_segment").d(py::bool_(false))},
         .execute_params = ExecutePlainArgs::params(),
         .execute = fit_segment_execute});
}

}  // namespace vorn::steps
