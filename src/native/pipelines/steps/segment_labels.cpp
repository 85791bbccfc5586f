// GetGroupLabelStep and generate_cluster_labels: the training rows in
// segments, by k-means clusters (or the user's labels) and by the levels of
// the categorical features.
#include "steps.hpp"

#include <pybind11/numpy.h>

#include <cmath>

#include "../../kernels/segments.hpp"
#include "../../py/arrays.hpp"
#include "../../py/unlocked.hpp"

namespace vorn::steps {
namespace {

namespace kn = vorn::kernels;

// {key: values == level} for every level of `distinct`, in order; the kernel
// when both are plain numeric arrays of one dtype. `missing` (empty when no
// value is missing) marks rows that belong to no level: those are compared
// with nothing, since pandas' NA refuses a truth value.
void add_masks(py::dict& masks, py::handle values, py::handle distinct, py::handle keys, py::handle missing) {
    auto v = as_span(values), d = as_span(distinct);
    if (v && d && v->dtype == d->dtype) {
        std::vector<py::array> out;
        std::vector<std::uint8_t*> ptrs;
        py::object bool_ = global("np").attr("bool_");
        for (Py_ssize_t k = 0; k < d->size; ++k) {
            out.push_back(py::reinterpret_borrow<py::array>(global("np").attr("empty")(v->size, bool_)));
            ptrs.push_back(static_cast<std::uint8_t*>(out.back().mutable_data()));
        }
        const kn::Status st =
            unlocked(v->size * (d->size + 1), [&](int limit) { return kn::label_masks(*v, *d, ptrs, limit); });
        if (st == kn::Status::Ok) {
            Py_ssize_t k = 0;
            for (py::handle key : keys) masks[key] = out[k++];
            return;
        }
    }
    py::object vals = py::reinterpret_borrow<py::object>(values), present, kept;
    if (missing) {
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
        py::object mask = global("np").attr("zeros")(py::len(vals), global("np").attr("bool_"));
        mask[kept] = eq(present, level);
        masks[key] = mask;
    }
}

// The rows of a 1-D array whose value is missing (NaN, None, pandas' NA, NaT)
// as a bool array; empty when none is.
py::object missing_rows(py::handle values) {
    py::object arr = global("np").attr("asarray")(values);
    std::string kind = py::str(arr.attr("dtype").attr("kind"));
    py::object found;
    if (kind == "f" || kind == "c") {
        found = global("np").attr("isnan")(arr);
    } else if (kind == "m" || kind == "M") {
        found = global("np").attr("isnat")(arr);
    } else if (kind == "O") {
        found = global("pd").attr("isna")(arr);
    } else {
        return py::object();  // integers, booleans and texts hold no missing value
    }
    return truth(found.attr("any")()) ? found : py::object();
}

// The distinct values of `values` in ascending order (numpy.unique), missing
// values left out; `missing` from missing_rows.
py::object levels_of(py::handle values, py::handle missing) {
    if (!missing) return global("np").attr("unique")(values);
    py::object present = py::reinterpret_borrow<py::object>(values)[steal(PyNumber_Invert(missing.ptr()))];
    return global("np").attr("unique")(present);
}

// "<level>__<column>": an integral level as an integer; a level that is not
// integral keeps its exact form, so 1.2 and 1.7 stay two segments. int()'s
// error on a level that has no integer (an infinity, a date) names neither
// the column nor the level: a note adds both.
py::str level_label(py::handle level, py::handle column) {
    bool is_float = PyFloat_Check(level.ptr()) || py::isinstance(level, global("np").attr("floating"));
    std::string text;
    if (is_float) {
        double d = PyFloat_AsDouble(level.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isfinite(d) && d != std::trunc(d)) text = py::str(level);
    }
    if (text.empty()) {
        try {
            text = py::str(builtin("int")(level));
        } catch (py::error_already_set& e) {
            if (!is_exception_subclass(e)) throw;
            add_note(e, [&] {
                return "the categorical column " + shown(column) + " holds the level " + shown(level) +
                       ", which has no integer value to label its segment with";
            });
            throw;
        }
    }
    return py::str(text + "__" + std::string(py::str(column)));
}

// The segments found: masks by label, the cluster labels, then the level labels.
struct Segments {
    py::dict masks;
    py::list clusters, levels;
};

// The cluster label of every training row: the step's own labels, else k-means'.
py::object cluster_labels(py::handle self, py::handle pipeline, py::handle store) {
    py::object given = self.attr("cluster_labels");
    if (!given.is_none()) {
        py::object labels = global("np").attr("asarray")(given);
        store.attr("segmentation_function") = "user_provided";
        return labels;
    }
    py::object nr = self.attr("nr_clusters"), labels;
    py::object x = store.attr("dataset").attr("x_train");
    py::object seed = pipeline.attr("random_seed");
    if (nr.is_none()) {
        labels = global("generate_cluster_labels")(py::arg("data") = x, py::arg("seed") = seed);
    } else if (truth(nr)) {
        labels =
            global("generate_cluster_labels")(py::arg("data") = x, py::arg("nr_clusters") = nr, py::arg("seed") = seed);
    } else {
        raise(PyExc_ValueError, "nr_clusters must be a positive number of clusters, got " + shown(nr));
    }
    store.attr("segmentation_function") = "kmeans";
    return labels;
}

// One segment per cluster. Rows without a label form one more cluster,
// after the others, labelled "nan": a label that equals itself (NaN finds
// its entries only by identity, which a pickle does not keep) and that no
// k-means cluster id can be. Rows the caller labelled "nan" are that cluster.
void add_clusters(Segments& s, py::handle labels) {
    py::object missing = missing_rows(labels);
    py::object distinct = levels_of(labels, missing);
    s.clusters = builtin("list")(distinct);
    add_masks(s.masks, labels, distinct, s.clusters, missing);
    if (!missing) return;
    py::str nan("nan");
    if (s.masks.contains(nan)) {
        py::object named = s.masks[nan];
        s.masks[nan] = steal(PyNumber_Or(named.ptr(), missing.ptr()));
        return;
    }
    s.clusters.append(nan);
    s.masks[nan] = missing;
}

// One segment per level of each categorical feature; the rows missing a
// value form their own level, after the others.
void add_levels(Segments& s, py::handle dataset) {
    py::object col = dataset.attr("col");
    py::object features = col["features_col"], x = dataset.attr("x_train");
    for (py::handle name : col["cat_col"]) {
        py::object hits = global("np").attr("where")(eq(features, name))[py::int_(0)];
        py::object pos = hits[py::int_(0)];
        py::object column = x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), pos)];
        py::object missing = missing_rows(column);
        py::object levels = levels_of(column, missing);
        py::list labels;
        for (py::handle level : levels) labels.append(level_label(level, name));
        for (py::handle label : labels) s.levels.append(label);
        add_masks(s.masks, column, levels, labels, missing);
        if (missing) {
            py::str label("nan__" + std::string(py::str(name)));
            s.levels.append(label);
            s.masks[label] = missing;
        }
    }
}

void publish(py::handle store, const Segments& s) {
    store_unless_empty(store, "segment_labels", s.masks);
    py::list all = s.clusters + s.levels;
    store_unless_empty(store, "all_segment_labels", all);
}

py::object get_group_label_execute(Args& a) {
    using A = ExecutePlainArgs;
    py::handle self = a[A::self], pipeline = a[A::pipeline];
    py::object store = pipeline.attr("store");
    py::object group_def = self.attr("group_def");
    // a step built without group_def makes both kinds of segments
    if (group_def.is_none()) group_def = str_list({"cluster_level", "feature_level"});
    Segments s;
    if (contains(group_def, VORN_STR("cluster_level"))) add_clusters(s, cluster_labels(self, pipeline, store));
    if (contains(group_def, VORN_STR("feature_level"))) add_levels(s, store.attr("dataset"));
    publish(store, s);
    return py::none();
}

VORN_SIGNATURE(ClusterArgs, (data), (seed, .d(py::int_(2))), (kwargs, .starstar()));

py::object generate_cluster_labels(Args& a) {
    py::dict kwargs = a.dict(ClusterArgs::kwargs);
    py::object n_clusters = py::int_(10);
    if (kwargs.contains("nr_clusters") && !kwargs["nr_clusters"].is_none()) n_clusters = kwargs["nr_clusters"];
    py::object kmeans =
        global("KMeans")(py::arg("n_clusters") = n_clusters, py::arg("random_state") = a[ClusterArgs::seed]);
    kmeans.attr("fit")(a[ClusterArgs::data]);
    return global("np").attr("asarray")(kmeans.attr("labels_"));
}

}  // namespace

void define_get_group_label_step(py::module_ m) {
    define_step_class(
        m, {.name = "GetGroupLabelStep",
            .doc = "Step for generating cluster labels",
            .init_params = {arg("nr_clusters").none(), arg("cluster_labels").none(), arg("group_def").none()},
            .execute_params = ExecutePlainArgs::params(),
            .execute = get_group_label_execute});
}

void define_generate_cluster_labels(py::module_ m) {
    def(m, {.name = "generate_cluster_labels",
            .params = ClusterArgs::params(m),
            .returns = m.attr("np").attr("ndarray"),
            .impl = generate_cluster_labels});
}

}  // namespace vorn::steps
