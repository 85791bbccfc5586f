// Steps of the biased-segment identification: segment labelling, segment
// fitting, ranking and nearest neighbours (the profiler is in profiler.cpp).
#include "steps.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <tuple>

#include "../../kernels/segments.hpp"
#include "../../metrics.hpp"
#include "../../py/arrays.hpp"
#include "../../rows.hpp"
#include "../../utils.hpp"

namespace vorn::steps {
namespace {

namespace kn = vorn::kernels;

// ---------------------------------------------------------------- segment labelling

// {key: values == level} for every level of `distinct`, in order; the kernel
// when both are plain numeric arrays of one dtype. `missing` (empty when no
// value is missing) marks rows that belong to no level: those are compared
// with nothing, since pandas' NA refuses a truth value.
void add_masks(py::dict& masks, py::handle values, py::handle distinct, py::handle keys, py::handle missing) {
    // The kernel path needs both arrays as typed spans of one dtype. Values and levels of
    // different dtypes take the numpy path below.
    auto v = as_span(values), d = as_span(distinct);
    if (v && d && v->dtype == d->dtype) {
        std::vector<py::array> out;
        std::vector<std::uint8_t*> ptrs;
        py::object bool_ = global("np").attr("bool_");
        for (Py_ssize_t k = 0; k < d->size; ++k) {
            // np.empty leaves each output unset, so a mask's contents come only from the kernel.
            // There is one output per level, each as long as `values`.
            out.push_back(py::reinterpret_borrow<py::array>(global("np").attr("empty")(v->size, bool_)));
            ptrs.push_back(static_cast<std::uint8_t*>(out.back().mutable_data()));
        }
        kn::Status st;
        {
            // The GIL can be released because the kernel gets only spans and raw pointers. The
            // `out` vector keeps the arrays those pointers refer to alive.
            py::gil_scoped_release unlocked;
            st = kn::label_masks(*v, *d, ptrs);
        }
        // Any status other than Ok discards these arrays, and the numpy path recomputes every
        // mask. `keys` is paired with `out` by position, so it must follow `distinct`'s order.
        if (st == kn::Status::Ok) {
            Py_ssize_t k = 0;
            for (py::handle key : keys) masks[key] = out[k++];
            return;
        }
    }
    py::object vals = py::reinterpret_borrow<py::object>(values), present, kept;
    if (missing) {
        // ~missing selects the rows that hold a value, so `present` never contains an NA for eq to
        // compare.
        kept = steal(PyNumber_Invert(missing.ptr()));
        present = vals[kept];
    }
    Py_ssize_t k = 0;
    for (py::handle key : keys) {
        py::object level = py::reinterpret_borrow<py::object>(distinct)[py::int_(k++)];
        if (!missing) {
            masks[key] = eq(vals, level);
            continue;
        }
        // The mask starts all false, so missing rows stay out of every level. Values [1, NA, 2]
        // and level 1 give present [1, 2] and eq [T, F]; written at kept positions 0 and 2, this
        // gives [T, F, F].
        py::object mask = global("np").attr("zeros")(py::len(vals), global("np").attr("bool_"));
        mask[kept] = eq(present, level);
        masks[key] = mask;
    }
}

// The rows of a 1-D array whose value is missing (NaN, None, pandas' NA, NaT)
// as a bool array; empty when none is.
py::object missing_rows(py::handle values) {
    // asarray gives lists and pandas columns a dtype whose kind chooses the check below.
    py::object arr = global("np").attr("asarray")(values);
    std::string kind = py::str(arr.attr("dtype").attr("kind"));
    py::object found;
    // Kinds f and c are float and complex (isnan), m and M are timedelta and datetime (isnat), and
    // O is object, where pandas' isna detects None, NaN and NA alike.
    if (kind == "f" || kind == "c") {
        found = global("np").attr("isnan")(arr);
    } else if (kind == "m" || kind == "M") {
        found = global("np").attr("isnat")(arr);
    } else if (kind == "O") {
        found = global("pd").attr("isna")(arr);
    } else {
        return py::object();  // integers, booleans and texts hold no missing value
    }
    // An all-false result also gives the empty handle, so callers see no difference between "none
    // missing" and "cannot be missing".
    return truth(found.attr("any")()) ? found : py::object();
}

// The distinct values of `values` in ascending order (numpy.unique), missing
// values left out; `missing` from missing_rows.
py::object levels_of(py::handle values, py::handle missing) {
    // np.unique sorts, so segment labels follow ascending level order rather than first
    // appearance.
    if (!missing) return global("np").attr("unique")(values);
    py::object present = py::reinterpret_borrow<py::object>(values)[steal(PyNumber_Invert(missing.ptr()))];
    return global("np").attr("unique")(present);
}

// "<level>__<column>": an integral level as an integer; a level that is not
// integral keeps its exact form, so 1.2 and 1.7 stay two segments.
py::str level_label(py::handle level, py::handle column) {
    // numpy's floating scalars are caught as well as Python floats.
    bool is_float = PyFloat_Check(level.ptr()) || py::isinstance(level, global("np").attr("floating"));
    std::string text;
    if (is_float) {
        double d = PyFloat_AsDouble(level.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        // Only finite non-integral floats keep their str form: 1.2 on column "age" gives
        // "1.2__age", while 3.0 falls through to int() and gives "3__age", the same as the integer
        // 3.
        if (std::isfinite(d) && d != std::trunc(d)) text = py::str(level);
    }
    if (text.empty()) text = py::str(builtin("int")(level));
    return py::str(text + "__" + std::string(py::str(column)));
}

py::object get_group_label_execute(Args& a) {
    using A = ExecutePlainArgs;
    py::handle self = a[A::self], pipeline = a[A::pipeline];
    py::object store = pipeline.attr("store");
    py::object group_def = self.attr("group_def");
    // a step built without group_def makes both kinds of segments
    if (group_def.is_none()) {
        py::list both;
        both.append("cluster_level");
        both.append("feature_level");
        group_def = both;
    }
    py::dict masks;
    py::list cluster_list, level_list;

    if (contains(group_def, VORN_STR("cluster_level"))) {
        py::object given = self.attr("cluster_labels"), labels;
        // nr_clusters None lets generate_cluster_labels use its default of 10. A truthy value is
        // passed on. A falsy value such as 0 raises ValueError before any clustering.
        if (given.is_none()) {
            py::object nr = self.attr("nr_clusters");
            py::object x = store.attr("dataset").attr("x_train");
            py::object seed = pipeline.attr("random_seed");
            if (nr.is_none()) {
                labels = global("generate_cluster_labels")(py::arg("data") = x, py::arg("seed") = seed);
            } else if (truth(nr)) {
                labels = global("generate_cluster_labels")(py::arg("data") = x, py::arg("nr_clusters") = nr,
                                                           py::arg("seed") = seed);
            } else {
                raise(PyExc_ValueError, "nr_clusters must be a positive number of clusters, got " + shown(nr));
            }
            // segmentation_function records where the labels came from: "kmeans" here,
            // "user_provided" for labels given to the step.
            store.attr("segmentation_function") = "kmeans";
        } else {
            labels = global("np").attr("asarray")(given);
            store.attr("segmentation_function") = "user_provided";
        }
        // rows without a label form one more cluster, labelled NaN (numpy's own
        // object, so that np.nan finds it), after the others as numpy sorts NaN
        py::object missing = missing_rows(labels);
        py::object distinct = levels_of(labels, missing);
        // The sorted distinct labels serve both as the order of cluster_list and as the keys of
        // their masks.
        cluster_list = builtin("list")(distinct);
        add_masks(masks, labels, distinct, cluster_list, missing);
        if (missing) {
            py::object nan = global("np").attr("nan");
            cluster_list.append(nan);
            masks[nan] = missing;
        }
    }

    if (contains(group_def, VORN_STR("feature_level"))) {
        py::object dataset = store.attr("dataset");
        py::object col = dataset.attr("col");
        // features_col gives x_train's column names in column order, so a categorical column's
        // position is found by matching its name.
        py::object features = col["features_col"], x = dataset.attr("x_train");
        for (py::handle name : col["cat_col"]) {
            // np.where(...)[0] lists every matching position, and [0] takes the first. A cat_col
            // name absent from features_col leaves `hits` empty, and indexing it raises
            // IndexError.
            py::object hits = global("np").attr("where")(eq(features, name))[py::int_(0)];
            py::object pos = hits[py::int_(0)];
            // x[:, pos] takes one whole column, which needs x_train to accept a 2-D tuple index.
            py::object column = x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), pos)];
            py::object missing = missing_rows(column);
            py::object levels = levels_of(column, missing);
            py::list labels;
            // The labels are built once so that level_list and the mask keys match exactly and in
            // the same order.
            for (py::handle level : levels) labels.append(level_label(level, name));
            for (py::handle label : labels) level_list.append(label);
            add_masks(masks, column, levels, labels, missing);
            // the rows missing a value form their own level, after the others
            if (missing) {
                // The column "sex", for example, gets the label "nan__sex" for its rows without a
                // value.
                py::str label("nan__" + std::string(py::str(name)));
                level_list.append(label);
                masks[label] = missing;
            }
        }
    }

    // `masks` maps each segment label to a bool mask over the rows of x_train.
    store_unless_empty(store, "segment_labels", masks);
    // The cluster labels come first, then the feature levels column by column.
    py::list all = cluster_list + level_list;
    store_unless_empty(store, "all_segment_labels", all);
    return py::none();
}

// seed defaults to 2, and any other keyword arguments are accepted.
VORN_SIGNATURE(ClusterArgs, (data), (seed, .d(py::int_(2))), (kwargs, .starstar()));

py::object generate_cluster_labels(Args& a) {
    py::dict kwargs = a.dict(ClusterArgs::kwargs);
    py::object n_clusters = py::int_(10);
    // nr_clusters is the only keyword read. When it is absent or None, 10 clusters are used, and
    // other keywords are ignored.
    if (kwargs.contains("nr_clusters") && !kwargs["nr_clusters"].is_none()) n_clusters = kwargs["nr_clusters"];
    py::object kmeans =
        global("KMeans")(py::arg("n_clusters") = n_clusters, py::arg("random_state") = a[ClusterArgs::seed]);
    kmeans.attr("fit")(a[ClusterArgs::data]);
    // KMeans' labels_ holds one cluster number per row of `data`, returned as a numpy array.
    return global("np").attr("asarray")(kmeans.attr("labels_"));
}

// ---------------------------------------------------------------- segment fitting

py::object rows_at(py::handle array, py::handle positions) {
    // Positions given as a tuple or a list are turned into an intp array, so they index rows.
    return py::reinterpret_borrow<py::object>(
        array)[global("np").attr("asarray")(positions, global("np").attr("intp"))];
}

// One segment's split: the positions within the segment as they are stored,
// and the rows they select.
struct SegmentSplit {
    // These positions are relative to the segment, not to the whole training set.
    py::object train_indx, valid_indx;
    py::object x_train, x_valid, y_train, y_valid, protected_valid;
};

// The split rows gathered straight from the training arrays, when the mask
// gave positions and the package's split gave plain int64 positions; false
// leaves the caller to select them from the segment's arrays.
bool gather_split(SegmentSplit& s, const Training& t, const Positions& rows, const std::array<py::object, 3>& parts,
                  PositionTuples& tuples) {
    // Whenever a step fails, `s` is left partly filled. The caller's fallback then overwrites all
    // seven fields.
    auto train = int64_values(parts[0]), valid = int64_values(parts[1]);
    if (!train || !valid) return false;
    // Segment positions are mapped through the segment's training rows: rows [3, 8, 9] and train
    // part [0, 2] give training rows [3, 9].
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

py::object fit_segment_execute(Args& a) {
    using A = ExecutePlainArgs;
    py::handle self = a[A::self], log = a[A::log], pipeline = a[A::pipeline];
    py::dict segment_data, segment_fit_metrics, segment_bias_metrics, bias_segment, bias_protected;
    py::list failed;

    py::object store = pipeline.attr("store");
    py::object model = self.attr("model");
    py::object dataset = store.attr("dataset");
    Training t{dataset.attr("x_train"), dataset.attr("y_train"), dataset.attr("protected_train")};
    // The model is fitted on the whole training set only when unfitted. With train_model_segment
    // false, this is the only fit the step makes.
    if (!truth(model.attr("model_fitted"))) model.attr("fit")(t.x, t.y);

    // Plain training arrays: each segment's rows are taken by position, once,
    // instead of through the segment's own copies of them.
    std::int64_t n_rows = -1;
    // Otherwise n_rows stays -1, `rows` stays empty, and every segment is selected by its mask.
    if (auto block = row_block(t.x); block && fusable(t, block->rows)) n_rows = block->rows;
    PositionTuples tuples;

    // The fixed fractions and seed 4 split each segment the same way on every run.
    py::list splits;
    splits.append(0.7);
    splits.append(0.3);
    splits.append(0.0);
    py::int_ seed(4);
    py::object segments = store.attr("segment_labels");
    for (py::handle label : segments) {
        py::object mask = segments[label];
        std::optional<Positions> rows;
        if (n_rows >= 0) rows = mask_positions(mask, n_rows);
        // the segment's own arrays, as x_train[mask] etc.: what a replaced
        // split is given, and where rows are taken from without positions
        py::object sx, sy, sp;
        auto segment_arrays = [&] {
            // The guard makes the three selections happen at most once per segment, whichever
            // branch asks first.
            if (sx) return;
            sx = select_rows(t.x, mask, rows, n_rows);
            sy = select_rows(t.y, mask, rows, n_rows);
            sp = select_rows(t.p, mask, rows, n_rows);
        };
        // Without positions, the segment's length for the split can only come from sx.
        if (!rows) segment_arrays();
        py::object split = global("split_dataset");
        bool own_split = utils::is_split_dataset(split);
        // A replacement split_dataset is given the segment's x, so sx has to exist before it is
        // called.
        if (!own_split) segment_arrays();
        std::array<py::object, 3> parts;
        try {
            Py_ssize_t n = 0;  // read by the package's split only
            // The package's split needs only a row count, taken from the positions when there are
            // any. PyObject_Length returns -1 when len() raised, and that error is rethrown.
            if (own_split) n = rows ? static_cast<Py_ssize_t>(rows->size()) : PyObject_Length(sx.ptr());
            if (n < 0) throw py::error_already_set();
            parts = utils::split_with(split, sx, n, splits, seed);
        } catch (py::error_already_set& e) {
            // A ValueError from the split marks the segment failed and moves on. Any other error
            // ends the whole step before anything is published.
            if (!e.matches(PyExc_ValueError)) throw;
            failed.append(label);
            continue;
        }
        SegmentSplit s;
        if (!(rows && own_split && gather_split(s, t, *rows, parts, tuples))) {
            segment_arrays();
            // The package's split output is converted into a positions tuple; a replacement's
            // output is used as it is.
            s.train_indx = own_split ? utils::positions_tuple(parts[0]) : parts[0];
            s.valid_indx = own_split ? utils::positions_tuple(parts[1]) : parts[1];
            s.x_train = rows_at(sx, s.train_indx);
            s.x_valid = rows_at(sx, s.valid_indx);
            s.y_train = rows_at(sy, s.train_indx);
            s.y_valid = rows_at(sy, s.valid_indx);
            s.protected_valid = rows_at(sp, s.valid_indx);
        }

        if (truth(self.attr("train_model_segment"))) {
            try {
                // The one model object is refitted for every segment, so after the loop it holds
                // the fit of the last segment whose fit succeeded.
                model.attr("fit")(s.x_train, s.y_train);
            } catch (py::error_already_set& e) {
                if (!is_exception_subclass(e)) throw;
                // no results from a model that was fitted on other rows
                failed.append(label);
                continue;
            }
        }
        try {
            py::object pred = model.attr("predict")(s.x_valid);
            // Each entry is (segment train positions, segment validation positions, predictions on
            // the validation rows).
            segment_data[label] = py::make_tuple(s.train_indx, s.valid_indx, pred);
            py::dict fit;
            // The dict is stored before it is filled. If a later metric raises, the label keeps
            // its partial entries here and in segment_data and also goes into `failed`.
            segment_fit_metrics[label] = fit;
            py::dict kw = metric_keywords(py::handle(), pred, s.y_valid, s.protected_valid, store.attr("bias_params"));
            // the package's metrics on this segment share one counting pass
            metrics::SharedCounts shared;
            for (py::handle metric : self.attr("fit_metrics")) {
                py::object name = metric.attr("__name__");
                // Each call's result is a mapping, read under the metric's __name__.
                py::object all_segment = shared.call(metric, py::handle(), kw)[name];
                py::object protected_segment = shared.call(global("metric_protected"), metric, kw)[name];
                fit[name] = py::make_tuple(all_segment, protected_segment);
            }
            py::object bias = self.attr("bias_metric");
            py::object name = bias.attr("__name__");
            // The bias metric is taken three ways, all through the same shared counts: over the
            // whole segment, as a difference between protected groups, and per protected group.
            bias_segment[label] = shared.call(bias, py::handle(), kw)[name];
            segment_bias_metrics[label] = shared.call(global("metric_diff"), bias, kw)[name];
            bias_protected[label] = shared.call(global("metric_protected"), bias, kw)[name];
        } catch (py::error_already_set& e) {
            if (!is_exception_subclass(e)) throw;
            log_failure(log, "Failed to calculate failed_fit_segment_labels", e);
            failed.append(label);
        }
    }

    // Results are written only after every segment is done. A label that failed at the split
    // appears only in failed_fit_segment_labels.
    store_unless_empty(store, "segment_data", segment_data);
    store_unless_empty(store, "segment_fit_metrics", segment_fit_metrics);
    store_unless_empty(store, "segment_bias_metrics", segment_bias_metrics);
    store_unless_empty(store, "failed_fit_segment_labels", failed);
    store_unless_empty(store, "segment_bias_metrics_segment", bias_segment);
    store_unless_empty(store, "segment_bias_metrics_protected", bias_protected);
    return py::none();
}

// ---------------------------------------------------------------- ranking

py::object rank_biased_segments_execute(Args& a) {
    using A = ExecuteKwargsArgs;
    py::handle self = a[A::self], log = a[A::log], pipeline = a[A::pipeline];
    py::object store = pipeline.attr("store");
    py::object cutoff = self.attr("cutoff");
    py::list entry;
    // The cutoff is recorded as (step, parameter, value) before the check below, so it is logged
    // even when there is nothing to rank.
    entry.append(py::make_tuple("RankBiasedSegmentsStep", "cutoff", cutoff));
    thresholds_of(store).attr("extend")(entry);

    py::object missing;
    py::object metrics = attr_or_missing(store, "segment_bias_metrics", &missing);
    if (!metrics) {
        log_failure(log,
                    "There is no segment_bias_metrics in pipeline.store during the execution of the "
                    "RankBiasedSegmentsStep",
                    missing);
        // A store without bias metrics gets an empty list of biased segments rather than no entry.
        store_unless_empty(store, "biased_segment_labels", py::list());
        return py::none();
    }
    // The per-segment bias differences are compared against the cutoff, which defaults to 0.4.
    py::object groups = global("flag_biased_groups")(metrics, cutoff);
    store_unless_empty(store, "biased_segment_labels", groups);
    return py::none();
}

// ---------------------------------------------------------------- nearest neighbours

py::object nearest_neighbors_execute(Args& a) {
    using A = ExecutePlainArgs;
    py::handle self = a[A::self], log = a[A::log], pipeline = a[A::pipeline];
    py::object store = pipeline.attr("store");
    py::object thresholds = thresholds_of(store);
    py::object scale = self.attr("scale_data");
    py::list entry;
    // scale_data is recorded in the thresholds in the same form as RankBiasedSegmentsStep's
    // cutoff.
    entry.append(py::make_tuple("NearestNeighborsStep", "scale_data", scale));
    thresholds.attr("extend")(entry);

    py::object x;
    try {
        // A store without a dataset, or a dataset without x_train, logs and ends the step. Other
        // errors propagate.
        x = store.attr("dataset").attr("x_train");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log_failure(log, "No dataset available at pipeline.store.dataset                for NearestNeighborsStep", e);
        return py::none();
    }
    // The scaler is fitted and applied on the same rows, giving each feature mean 0 and variance 1
    // before distances are measured.
    if (truth(scale)) {
        py::object scaler = global("StandardScaler")();
        scaler.attr("fit")(x);
        x = scaler.attr("transform")(x);
    }
    // nr_neighbors is the name the n_neighbors constructor parameter is stored under.
    py::object nn = global("NearestNeighbors")(py::arg("n_neighbors") = self.attr("nr_neighbors"),
                                               py::arg("algorithm") = "ball_tree");
    nn.attr("fit")(x);
    // The search is queried with the same rows it was fitted on. kneighbors returns (distances,
    // indices), hence the swapped order below.
    auto found = unpack(nn.attr("kneighbors")(x), 2);
    py::dict result;
    result["indxs"] = found[1];
    result["distances"] = found[0];
    // Each execute replaces the previous result instead of adding to it.
    store.attr("nearest_neighbors") = result;
    return py::none();
}

}  // namespace

void define_get_group_label_step(py::module_ m) {
    // With every parameter at None, execute makes both cluster segments (k-means with 10 clusters)
    // and categorical feature segments.
    define_step_class(
        m, {.name = "GetGroupLabelStep",
            .doc = "Step for generating cluster labels",
            .init_params = {arg("nr_clusters").none(), arg("cluster_labels").none(), arg("group_def").none()},
            .execute_params = ExecutePlainArgs::params(),
            .execute = get_group_label_execute});
}

void define_generate_cluster_labels(py::module_ m) {
    // Exposes generate_cluster_labels as a module function with ClusterArgs' signature.
    def(m, {.name = "generate_cluster_labels",
            .params = ClusterArgs::params(m),
            .returns = m.attr("np").attr("ndarray"),
            .impl = generate_cluster_labels});
}

void define_fit_segment_step(py::module_ m) {
    // By default, fit is measured with accuracy, bias is measured with true_pos_rate, and the
    // model is trained once rather than per segment.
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

void define_rank_biased_segments_step(py::module_ m) {
    // The cutoff defaults to 0.4.
    define_step_class(m, {.name = "RankBiasedSegmentsStep",
                          .init_params = {arg("cutoff").d(py::float_(0.4))},
                          .execute_params = ExecuteKwargsArgs::params(),
                          .execute = rank_biased_segments_execute,
                          .execute_returns = py::none()});
}

void define_nearest_neighbors_step(py::module_ m) {
    // n_neighbors defaults to 10 and is stored on the step as nr_neighbors, the name execute
    // reads.
    define_step_class(m, {.name = "NearestNeighborsStep",
                          .doc = R"( Calculate nearest neighbors for the pipeline dataset.

    :param n_neighbors: the number of nearest neighbours to find.
    :param scale_data: when true, the features are scaled with a standard scaler before
        the search.
    )",
                          .init_params = {arg("n_neighbors").d(py::int_(10)).as("nr_neighbors"),
                                          arg("scale_data").d(py::bool_(true))},
                          .execute_params = ExecutePlainArgs::params(),
                          .execute = nearest_neighbors_execute});
}

}  // namespace vorn::steps
