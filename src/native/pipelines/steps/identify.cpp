// Steps of the biased-segment identification: segment labelling, segment
// fitting, ranking, nearest neighbours and the feature profiler.
#include "steps.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <optional>

#include "../../kernels/segments.hpp"
#include "../../metrics.hpp"
#include "../../py/arrays.hpp"

namespace vorn::steps {
namespace {

namespace kn = vorn::kernels;

py::object np() { return global("np"); }

// A result written only when it is not empty: an empty one removes the
// step's own earlier value, so a stale result is never read as current.
void store_unless_empty(py::handle store, const char* field, py::handle value) {
    if (truth(value)) {
        py::setattr(store, field, value);
        return;
    }
    if (PyObject_DelAttrString(store.ptr(), field) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

// The thresholds list of the store chain, created in the store when no store
// of the chain holds one.
py::object thresholds_of(py::handle store) {
    store.attr("set_default")("thresholds", py::list());
    return store.attr("thresholds");
}

// `log.exception(message)` inside an `except` of `e`: the record carries e's traceback.
void log_failure(py::handle log, const char* message, py::error_already_set& e) {
    log.attr("exception")(message, py::arg("exc_info") = exception_value(e));
}

bool caught(py::error_already_set& e, PyObject* type) { return e.matches(type); }

// ---------------------------------------------------------------- segment labelling

// {value: values == value} for every value of `distinct`, in order; the
// kernel when both are plain numeric arrays of one dtype.
void add_masks(py::dict& masks, py::handle values, py::handle distinct, py::handle keys) {
    auto v = as_span(values), d = as_span(distinct);
    if (v && d && v->dtype == d->dtype) {
        std::vector<py::array> out;
        std::vector<std::uint8_t*> ptrs;
        py::object bool_ = np().attr("bool_");
        for (Py_ssize_t k = 0; k < d->size; ++k) {
            out.push_back(py::reinterpret_borrow<py::array>(np().attr("empty")(v->size, bool_)));
            ptrs.push_back(static_cast<std::uint8_t*>(out.back().mutable_data()));
        }
        kn::Status st;
        {
            py::gil_scoped_release unlocked;
            st = kn::label_masks(*v, *d, ptrs);
        }
        if (st == kn::Status::Ok) {
            Py_ssize_t k = 0;
            for (py::handle key : keys) masks[key] = out[k++];
            return;
        }
    }
    py::object vals = py::reinterpret_borrow<py::object>(values);
    Py_ssize_t k = 0;
    for (py::handle key : keys) {
        py::object level = py::reinterpret_borrow<py::object>(distinct)[py::int_(k++)];
        masks[key] = eq(vals, level);
    }
}

// "<level>__<column>": an integral level as an integer; a level that is not
// integral keeps its exact form, so 1.2 and 1.7 stay two segments.
py::str level_label(py::handle level, py::handle column) {
    bool is_float = PyFloat_Check(level.ptr()) || py::isinstance(level, np().attr("floating"));
    std::string text;
    if (is_float) {
        double d = PyFloat_AsDouble(level.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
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
            store.attr("segmentation_function") = "kmeans";
        } else {
            labels = np().attr("asarray")(given);
            store.attr("segmentation_function") = "user_provided";
        }
        py::object distinct = np().attr("unique")(labels);
        cluster_list = builtin("list")(distinct);
        add_masks(masks, labels, distinct, cluster_list);
    }

    if (contains(group_def, VORN_STR("feature_level"))) {
        py::object dataset = store.attr("dataset");
        py::object col = dataset.attr("col");
        py::object features = col["features_col"], x = dataset.attr("x_train");
        for (py::handle name : col["cat_col"]) {
            py::object hits = np().attr("where")(eq(features, name))[py::int_(0)];
            py::object pos = hits[py::int_(0)];
            py::object column = x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), pos)];
            py::object levels = np().attr("unique")(column);
            py::list labels;
            for (py::handle level : levels) labels.append(level_label(level, name));
            for (py::handle label : labels) level_list.append(label);
            add_masks(masks, column, levels, labels);
        }
    }

    store_unless_empty(store, "segment_labels", masks);
    py::list all = cluster_list + level_list;
    store_unless_empty(store, "all_segment_labels", all);
    return py::none();
}

VORN_PARAMS(ClusterArgs, data, seed, kwargs);

py::object generate_cluster_labels(Args& a) {
    py::dict kwargs = a.dict(ClusterArgs::kwargs);
    py::object n_clusters = py::int_(10);
    if (kwargs.contains("nr_clusters") && !kwargs["nr_clusters"].is_none()) n_clusters = kwargs["nr_clusters"];
    py::object kmeans =
        global("KMeans")(py::arg("n_clusters") = n_clusters, py::arg("random_state") = a[ClusterArgs::seed]);
    kmeans.attr("fit")(a[ClusterArgs::data]);
    return np().attr("asarray")(kmeans.attr("labels_"));
}

// ---------------------------------------------------------------- segment fitting

py::object rows_at(py::handle array, py::handle positions) {
    return py::reinterpret_borrow<py::object>(array)[np().attr("asarray")(positions, np().attr("intp"))];
}

py::object fit_segment_execute(Args& a) {
    using A = ExecutePlainArgs;
    py::handle self = a[A::self], log = a[A::log], pipeline = a[A::pipeline];
    py::dict segment_data, segment_fit_metrics, segment_bias_metrics, bias_segment, bias_protected;
    py::list failed;

    py::object store = pipeline.attr("store");
    py::object model = self.attr("model");
    py::object dataset = store.attr("dataset");
    py::object x_all = dataset.attr("x_train"), y_all = dataset.attr("y_train");
    py::object p_all = dataset.attr("protected_train");
    if (!truth(model.attr("model_fitted"))) model.attr("fit")(x_all, y_all);

    py::list splits;
    splits.append(0.7);
    splits.append(0.3);
    splits.append(0.0);
    py::object segments = store.attr("segment_labels");
    for (py::handle label : segments) {
        py::object mask = segments[label];
        py::object sx = x_all[mask], sy = y_all[mask], sp = p_all[mask];
        py::object train_indx, valid_indx;
        try {
            auto parts = unpack(global("split_dataset")(sx, splits, 4), 3);
            train_indx = parts[0];
            valid_indx = parts[1];
        } catch (py::error_already_set& e) {
            if (!caught(e, PyExc_ValueError)) throw;
            failed.append(label);
            continue;
        }
        py::object x_train = rows_at(sx, train_indx), x_valid = rows_at(sx, valid_indx);
        py::object y_train = rows_at(sy, train_indx), y_valid = rows_at(sy, valid_indx);
        py::object protected_valid = rows_at(sp, valid_indx);

        if (truth(self.attr("train_model_segment"))) {
            try {
                model.attr("fit")(x_train, y_train);
            } catch (py::error_already_set& e) {
                if (!is_exception_subclass(e)) throw;
                // no results from a model that was fitted on other rows
                failed.append(label);
                continue;
            }
        }
        try {
            py::object pred = model.attr("predict")(x_valid);
            segment_data[label] = py::make_tuple(train_indx, valid_indx, pred);
            py::dict fit;
            segment_fit_metrics[label] = fit;
            py::dict kw = metric_keywords(py::handle(), pred, y_valid, protected_valid, store.attr("bias_params"));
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
            bias_segment[label] = shared.call(bias, py::handle(), kw)[name];
            segment_bias_metrics[label] = shared.call(global("metric_diff"), bias, kw)[name];
            bias_protected[label] = shared.call(global("metric_protected"), bias, kw)[name];
        } catch (py::error_already_set& e) {
            if (!is_exception_subclass(e)) throw;
            log_failure(log, "Failed to calculate failed_fit_segment_labels", e);
            failed.append(label);
        }
    }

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
    entry.append(py::make_tuple("RankBiasedSegmentsStep", "cutoff", cutoff));
    thresholds_of(store).attr("extend")(entry);

    py::object metrics;
    try {
        metrics = store.attr("segment_bias_metrics");
    } catch (py::error_already_set& e) {
        if (!caught(e, PyExc_AttributeError)) throw;
        log_failure(log,
                    "There is no segment_bias_metrics in pipeline.store during the execution of the "
                    "RankBiasedSegmentsStep",
                    e);
        store_unless_empty(store, "biased_segment_labels", py::list());
        return py::none();
    }
    py::object groups = global("flag_biased_groups")(metrics, cutoff);
    store_unless_empty(store, "biased_segment_labels", groups);
    return py::none();
}

// ---------------------------------------------------------------- nearest neighbours

py::object nearest_neighbors_execute(Args& a) {
    using A = ExecutePlainArgs;
    py::handle self = a[A::self], log = a[A::log], pipeline = a[A::pipeline];
    py::object store = pipeline.attr("store");
    try {
        py::object present = store.attr("thresholds");
    } catch (py::error_already_set& e) {
        if (!caught(e, PyExc_AttributeError)) throw;
        store.attr("thresholds") = py::list();
    }
    py::object scale = self.attr("scale_data");
    py::list entry;
    entry.append(py::make_tuple("NearestNeighborsStep", "scale_data", scale));
    store.attr("thresholds").attr("extend")(entry);

    py::object x;
    try {
        x = store.attr("dataset").attr("x_train");
    } catch (py::error_already_set& e) {
        if (!caught(e, PyExc_AttributeError)) throw;
        log_failure(log, "No dataset available at pipeline.store.dataset                for NearestNeighborsStep", e);
        return py::none();
    }
    if (truth(scale)) {
        py::object scaler = global("StandardScaler")();
        scaler.attr("fit")(x);
        x = scaler.attr("transform")(x);
    }
    py::object nn = global("NearestNeighbors")(py::arg("n_neighbors") = self.attr("nr_neighbors"),
                                               py::arg("algorithm") = "ball_tree");
    nn.attr("fit")(x);
    auto found = unpack(nn.attr("kneighbors")(x), 2);
    py::dict result;
    result["indxs"] = found[1];
    result["distances"] = found[0];
    store.attr("nearest_neighbors") = result;
    return py::none();
}

// ---------------------------------------------------------------- feature profiler

constexpr const char* kProfileColumns[] = {"segment",
                                           "feature_name",
                                           "feature_all_statistic",
                                           "feature_segment_statistic",
                                           "feature_segment_index",
                                           "feature_index_ranking",
                                           "comparison_with_average",
                                           "group_volume"};
constexpr const char* kUserVisible[] = {
    "segment",     "feature_name", "feature_segment_statistic", "feature_segment_index", "comparison_with_average",
    "group_volume"};

py::list names_list(std::initializer_list<const char*> names) {
    py::list out;
    for (const char* n : names) out.append(n);
    return out;
}

template <size_t N>
py::list names_list(const char* const (&names)[N]) {
    py::list out;
    for (const char* n : names) out.append(n);
    return out;
}

// How numpy's float64 sum groups its additions here and now (numpy_float_sum's
// block: 0 for one pairwise run, else numpy's buffer size), found by asking
// numpy to sum a probe on which the two groupings differ; -1 when neither matches.
std::int64_t numpy_sum_block() {
    py::handle np_ = numpy();
    std::int64_t bufsize = py::int_(np_.attr("getbufsize")());
    std::int64_t n = 3 * bufsize + 123;
    std::vector<double> probe(static_cast<size_t>(n));
    for (int variant = 1; variant <= 16; ++variant) {
        for (std::int64_t i = 0; i < n; ++i)
            probe[i] = std::ldexp(1.0 + (i * variant % 1009) / 1009.0, static_cast<int>(i * 7919 * variant % 61) - 30);
        double whole = kn::numpy_float_sum(probe.data(), n, 0);
        double blocked = kn::numpy_float_sum(probe.data(), n, bufsize);
        if (whole == blocked) continue;  // this probe cannot tell them apart
        py::array_t<double> arr(static_cast<py::ssize_t>(n));
        std::copy(probe.begin(), probe.end(), arr.mutable_data());
        double expected = py::float_(np_.attr("sum")(arr));
        if (expected == whole) return 0;
        if (expected == blocked) return bufsize;
        return -1;
    }
    return -1;
}

// One segment of the profile loop.
struct ProfileSegment {
    py::object label, mask;
    std::optional<kn::Span> span;  // when the kernel reads the mask
    py::object x_rows;             // x_train[mask], made on first use
};

// A plain 1-D bool mask over the n rows, as the kernel reads it.
std::optional<kn::Span> mask_span(py::handle mask, Py_ssize_t n) {
    auto span = as_span(mask);
    if (!span || span->dtype != kn::DType::Bool || span->size != n) return std::nullopt;
    return span;
}

// index = int(100 * (1 + (s - a) / d)), d = |a| or 0.1 when a is 0, and its
// distance from 100. The divisor is |a| so that a segment above the overall
// value is "above" whatever the sign of that value.
std::pair<py::object, py::object> index_of(py::handle s, py::handle a) {
    py::object sv = py::reinterpret_borrow<py::object>(s), av = py::reinterpret_borrow<py::object>(a);
    py::object d = equal(a, py::int_(0)) ? py::object(py::float_(0.1)) : steal(PyNumber_Absolute(a.ptr()));
    py::object value = py::int_(100) * (py::int_(1) + (sv - av) / d);
    py::object index = builtin("int")(value);
    return {index, global("np").attr("absolute")(index - py::int_(100))};
}

std::pair<py::object, py::object> index_of(double s, double a) {
    double d = a == 0.0 ? 0.1 : std::fabs(a);
    double value = 100.0 * (1.0 + (s - a) / d);
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e18) return index_of(py::float_(s), py::float_(a));
    auto index = static_cast<std::int64_t>(value);  // truncation toward zero, as int()
    return {py::int_(index), py::int_(index < 100 ? 100 - index : index - 100)};
}

py::object profiler_execute(Args& a) {
    using A = ExecutePlainArgs;
    py::handle self = a[A::self], pipeline = a[A::pipeline];
    py::object store = pipeline.attr("store");
    py::object metric = self.attr("descriptive_metric");
    py::object index_threshold = self.attr("index_threshold");
    py::object features_threshold = self.attr("limited_features_threshold");
    py::object group_threshold = self.attr("group_threshold");
    py::list entries;
    entries.append(py::make_tuple("ProfilerStep", "descriptive_metric", metric));
    entries.append(py::make_tuple("ProfilerStep", "index_threshold", index_threshold));
    entries.append(py::make_tuple("ProfilerStep", "limited_features_threshold", features_threshold));
    entries.append(py::make_tuple("ProfilerStep", "group_threshold", group_threshold));
    thresholds_of(store).attr("extend")(entries);

    py::list entropy_failed, ratio_failed, profiler_data;
    py::object upper = py::int_(100) + index_threshold, lower = py::int_(100) - index_threshold;

    py::object masks = store.attr("segment_labels");
    py::object dataset = store.attr("dataset");
    py::object x = dataset.attr("x_train");
    py::object names = dataset.attr("get_dataset_column_names")();
    Py_ssize_t n_features = py::len(names);
    py::object entropy = global("entropy");
    bool mean_metric = metric.is(global("np").attr("mean"));
    // underflow is the one floating-point event the skipped entropies could
    // meet; numpy ignores it unless told otherwise
    bool numpy_quiet = equal(numpy().attr("geterr")()["under"], py::str("ignore"));
    py::object minus_inf;

    // The kernel computes what numpy.mean and scipy's entropy would see, for
    // the columns and masks it can read; the rest goes through numpy below.
    Py_ssize_t n_rows = -1, n_columns = 0;
    if (is_ndarray(x) && py::reinterpret_borrow<py::array>(x).ndim() == 2) {
        n_rows = py::reinterpret_borrow<py::array>(x).shape(0);
        n_columns = py::reinterpret_borrow<py::array>(x).shape(1);
    }
    std::vector<ProfileSegment> segments;
    for (py::handle label : masks) {
        ProfileSegment seg{py::reinterpret_borrow<py::object>(label), masks[label]};
        if (n_rows >= 0) seg.span = mask_span(seg.mask, n_rows);
        segments.push_back(std::move(seg));
    }
    std::vector<kn::Span> spans;
    std::vector<int> span_of(static_cast<size_t>(n_features), -1);
    std::vector<py::object> columns(static_cast<size_t>(n_features));
    for (Py_ssize_t i = 0; i < n_features && i < n_columns; ++i) {
        columns[i] = x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        if (auto span = as_span(columns[i])) {
            span_of[i] = static_cast<int>(spans.size());
            spans.push_back(*span);
        }
    }
    std::vector<kn::Span> kernel_masks;
    std::vector<int> kernel_segment(segments.size(), -1);
    std::vector<std::int64_t> volume_of(segments.size(), -1);
    for (size_t k = 0; k < segments.size(); ++k) {
        if (!segments[k].span) continue;
        kernel_segment[k] = static_cast<int>(kernel_masks.size());
        volume_of[k] = kn::count_true(*segments[k].span);
        kernel_masks.push_back(*segments[k].span);
    }
    std::vector<kn::FeatureStats> stats;
    if (!spans.empty() && !kernel_masks.empty()) {
        std::int64_t block = numpy_sum_block();
        py::gil_scoped_release unlocked;
        stats = kn::profile_columns(spans, kernel_masks, block);
    }

    for (size_t k = 0; k < segments.size(); ++k) {
        ProfileSegment& seg = segments[k];
        auto x_rows = [&]() -> py::object {
            if (!seg.x_rows) seg.x_rows = x[seg.mask];
            return seg.x_rows;
        };
        py::object volume = volume_of[k] >= 0 ? py::int_(volume_of[k]) : py::int_(py::len(x_rows()));
        for (Py_ssize_t i = 0; i < n_features; ++i) {
            py::object name = names[py::int_(i)];
            const kn::ColumnStats *all = nullptr, *part = nullptr;
            if (span_of[i] >= 0 && kernel_segment[k] >= 0 && stats[span_of[i]].status == kn::Status::Ok) {
                all = &stats[span_of[i]].all;
                part = &stats[span_of[i]].segments[kernel_segment[k]];
                if (part->count == 0) all = part = nullptr;  // numpy's empty-slice warning and NaN
            }
            auto column_all = [&]() -> py::object {
                return columns[i] ? columns[i] : x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
            };
            // the segment's values of column i: one column selected, not every row copied
            auto column_segment = [&]() -> py::object {
                if (columns[i]) return columns[i][seg.mask];
                return x_rows()[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
            };

            // The entropies themselves are not kept, only whether they fail.
            // Where the kernel shows that a call can neither warn nor raise and
            // what class of value it gives (finite, -inf, above 1e-98), the
            // call is skipped; a division that would warn (-inf / -inf) is
            // made with stand-ins of the same values and type.
            bool segment_known = part && numpy_quiet && part->entropy_finite;
            bool overall_known =
                all && numpy_quiet && all->entropy_finite && (all->entropy_neg_inf || all->entropy_positive);
            py::tuple pair = py::make_tuple(seg.label, name);
            // numerator / denominator(): any failure, of the denominator's entropy too, is the pair's
            auto divide = [&](py::handle numerator, auto&& denominator) {
                try {
                    py::object ratio = py::reinterpret_borrow<py::object>(numerator) / denominator();
                } catch (py::error_already_set& e) {
                    if (!is_exception_subclass(e)) throw;
                    ratio_failed.append(pair);
                }
            };
            auto minus_inf_ratio = [&]() {
                if (!minus_inf) minus_inf = entropy(np().attr("array")(py::make_tuple(-1.0, 2.0)));
                divide(minus_inf, [&] { return minus_inf; });
            };
            if (segment_known && overall_known) {
                if (part->entropy_neg_inf && all->entropy_neg_inf) minus_inf_ratio();
            } else {
                py::object segment_entropy;
                try {
                    segment_entropy = entropy(column_segment());
                } catch (py::error_already_set& e) {
                    if (!is_exception_subclass(e)) throw;
                    entropy_failed.append(pair);
                    ratio_failed.append(pair);  // nothing to divide
                }
                if (segment_entropy) {
                    double value = PyFloat_AsDouble(segment_entropy.ptr());
                    bool plain = !(value == -1.0 && PyErr_Occurred());
                    if (!plain) {
                        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                        PyErr_Clear();
                    }
                    if (!overall_known || !plain) {
                        divide(segment_entropy, [&] { return entropy(column_all()); });
                    } else if (all->entropy_neg_inf) {
                        if (std::isinf(value)) minus_inf_ratio();
                    } else if (std::isfinite(value) && std::fabs(value) > 1e200) {
                        divide(segment_entropy, [&] { return entropy(column_all()); });  // may overflow
                    }
                }
            }

            py::object s, overall;
            std::pair<py::object, py::object> index;
            if (part && mean_metric) {
                s = py::float_(part->mean);
                overall = py::float_(all->mean);
                index = index_of(part->mean, all->mean);
            } else {
                s = metric(column_segment());
                overall = metric(column_all());
                index = index_of(s, overall);
            }
            const char* comparison = "within_avg_interval";
            if (truth(steal(PyObject_RichCompare(index.first.ptr(), upper.ptr(), Py_GT)))) comparison = "above_average";
            else if (truth(steal(PyObject_RichCompare(index.first.ptr(), lower.ptr(), Py_LT))))
                comparison = "below_average";
            profiler_data.append(
                py::make_tuple(seg.label, name, overall, s, index.first, index.second, comparison, volume));
        }
    }

    py::object pd = global("pd"), np_ = global("np");
    py::list segment_key = names_list({"segment"});
    py::list sort_keys = names_list({"segment", "rank_index"});
    py::object profile = pd.attr("DataFrame")(profiler_data, py::arg("columns") = names_list(kProfileColumns));
    profile["rank_index"] =
        profile.attr("groupby")(segment_key)["feature_index_ranking"].attr("rank")(py::arg("ascending") = false);
    py::object bias =
        pd.attr("DataFrame").attr("from_dict")(store.attr("segment_bias_metrics"), py::arg("orient") = "index");
    bias["segment"] = bias.attr("index");
    py::dict rename;
    rename[py::int_(0)] = "equal_opp_diff";
    py::object merged = profile
                            .attr("merge")(bias, py::arg("how") = "outer", py::arg("left_on") = segment_key,
                                           py::arg("right_on") = segment_key)
                            .attr("rename")(py::arg("columns") = rename);
    merged["limited_features_issue"] = np_.attr("where")(
        steal(PyObject_RichCompare(py::object(merged["equal_opp_diff"]).ptr(), features_threshold.ptr(), Py_GT)),
        "limited_features_issue", "no_issue");
    py::object sorted = merged.attr("sort_values")(sort_keys, py::arg("ascending") = false);
    py::object keep =
        steal(PyObject_RichCompare(py::object(sorted["group_volume"]).ptr(), group_threshold.ptr(), Py_GE));
    py::object clean = sorted.attr("loc")[keep];
    py::object json_clean = clean.attr("to_json")(py::arg("orient") = "split");
    py::object top =
        clean.attr("sort_values")(sort_keys, py::arg("ascending") = true).attr("groupby")("segment").attr("head")(5);
    py::object top5 = top[names_list(kUserVisible)];
    py::object json_top5 = top.attr("to_json")(py::arg("orient") = "split");

    store.attr("profiler_dataframe_clean") = clean;
    store.attr("profiler_dataframe_top5") = top5;
    if (truth(json_clean)) store.attr("profiler_json") = json_clean;
    if (truth(json_top5)) store.attr("profiler_json_top5") = json_top5;
    store_unless_empty(store, "entropy_segment_failed", entropy_failed);
    store_unless_empty(store, "relative_entropy_segment_failed", ratio_failed);
    return py::none();
}

}  // namespace

void define_get_group_label_step(py::module_ m) {
    define_step_class(
        m, {.name = "GetGroupLabelStep",
            .doc = "Step for generating cluster labels",
            .init_params = {arg("nr_clusters").none(), arg("cluster_labels").none(), arg("group_def").none()},
            .execute_params = execute_plain(),
            .execute_slots = ExecutePlainArgs::slots,
            .execute = get_group_label_execute});
}

void define_generate_cluster_labels(py::module_ m) {
    def(m, {.name = "generate_cluster_labels",
            .params = {arg("data"), arg("seed").d(py::int_(2)), starstar("kwargs")},
            .slots = ClusterArgs::slots,
            .returns = m.attr("np").attr("ndarray"),
            .impl = generate_cluster_labels});
}

void define_fit_segment_step(py::module_ m) {
    py::list fit_metrics;
    fit_metrics.append(m.attr("accuracy"));
    py::object List = m.attr("List");
    define_step_class(
        m,
        {.name = "FitSegmentStep",
         .doc = " Fit a model to every segment in the training dataset and compute its fit and bias metrics.\n\n"
                "    :param model: the model (a Model) that is fitted for and evaluated on every segment.\n"
                "    :param fit_metrics: the metrics computed for each segment to judge how well the model\n"
                "        fits it.\n"
                "    :param bias_metric: the one metric that encodes the fairness definition by which the\n"
                "        segments are ranked for bias.\n"
                "    :param train_model_segment: when true the model is trained on each segment; when false\n"
                "        it is trained once on the whole training data and not per segment.\n"
                "    ",
         .init_params = {arg("model").t(m.attr("Type")[m.attr("Model")]),
                         arg("fit_metrics").d(fit_metrics).t(List[m.attr("Callable")]),
                         arg("bias_metric").d(m.attr("true_pos_rate")), arg("train_model_segment").d(py::bool_(false))},
         .execute_params = execute_plain(),
         .execute_slots = ExecutePlainArgs::slots,
         .execute = fit_segment_execute});
}

void define_rank_biased_segments_step(py::module_ m) {
    define_step_class(m, {.name = "RankBiasedSegmentsStep",
                          .init_params = {arg("cutoff").d(py::float_(0.4))},
                          .execute_params = execute_with_kwargs(),
                          .execute_slots = ExecuteKwargsArgs::slots,
                          .execute = rank_biased_segments_execute,
                          .execute_returns = py::none()});
}

void define_nearest_neighbors_step(py::module_ m) {
    define_step_class(
        m, {.name = "NearestNeighborsStep",
            .doc = " Calculate nearest neighbors for the pipeline dataset.\n\n"
                   "    :param n_neighbors: the number of nearest neighbours to find.\n"
                   "    :param scale_data: when true, the features are scaled with a standard scaler before\n"
                   "        the search.\n"
                   "    ",
            .init_params = {arg("n_neighbors").d(py::int_(10)), arg("scale_data").d(py::bool_(true))},
            .attrs = {"nr_neighbors", "scale_data"},
            .execute_params = execute_plain(),
            .execute_slots = ExecutePlainArgs::slots,
            .execute = nearest_neighbors_execute});
}

void define_profiler_step(py::module_ m) {
    define_step_class(
        m,
        {.name = "ProfilerStep",
         .doc = " Calculate entropy for every group * feature combination and compare it with the\n"
                "    value over all rows.\n\n"
                "    :param descriptive_metric: the function that describes a feature over a segment and\n"
                "        over all rows.\n"
                "    :param index_threshold: how large a difference, in percent, between a segment's value\n"
                "        and the overall value counts as above or below average.\n"
                "    :param limited_features_threshold: the segment bias-metric value above which a segment\n"
                "        has the limited-features issue.\n"
                "    :param group_threshold: the smallest number of training rows that a segment needs to\n"
                "        stay in the clean tables.\n"
                "    ",
         .init_params = {arg("descriptive_metric").d(m.attr("np").attr("mean")), arg("index_threshold").d(py::int_(20)),
                         arg("limited_features_threshold").d(py::float_(0.2)),
                         arg("group_threshold").d(py::int_(1000))},
         .execute_params = execute_plain(),
         .execute_slots = ExecutePlainArgs::slots,
         .execute = profiler_execute});
}

}  // namespace vorn::steps
