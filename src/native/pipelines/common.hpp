// Texts and lookups that several pipeline modules share.
#pragma once

#include "../py/binding.hpp"

#include <functional>
#include <string>

namespace vorn {

constexpr const char* kDataLeak =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results";

// A docstring of the debias and evaluation pipelines: their own first line,
// then the parameters both take. The blanks at the ends of the first lines and
// after "baseline", the run of eight blanks and the final blank belong to the text.
inline std::string debias_doc(const char* first_line) {
    return std::string(first_line) + R"( 

    :param data_pipeline: source of the initial dataset, used as a baseline )"
                                     R"(
    :type data_pipeline: DataPipeline
    :param model: the model we'd like to debias
    :type model: Model
    :param metrics: evaluate the dataset and model performance on fairness        metrics
    :type metrics: List of metrics
    :param steps: identify and repair pipelines used to debias
    :type steps: List of objects of type Pipeline/Step )";
}

// The identification results that an evaluation copies from its run on the
// repaired dataset, in copy order.
constexpr const char* kEvaluatedFields[] = {"segment_labels",          "all_segment_labels",
                                            "repaired_datasets",       "profiler_dataframe_clean",
                                            "profiler_dataframe_top5", "sampling_dataframe_clean",
                                            "proxy_dataframe_clean",   "corr_dataframe_clean",
                                            "issues_dataframe_final",  "issues_summary"};

// handle_event(Events.<event>, pipeline), with both names as the module has them now.
inline void raise_event(const char* event, py::handle pipeline) {
    global("handle_event")(global("Events").attr(event), pipeline);
}

// `run(self)` of a recorded pipeline: Pipeline.run, then the run event (also
// after a failed run, which Pipeline.run survives).
inline Impl run_then_raise(const char* event) {
    return [event](Args& a) -> py::object {
        py::handle self = a[SelfArgs::self];
        super_(self).attr("run")();
        raise_event(event, self);
        return py::none();
    };
}

// Method bodies of `self` alone: the store field itself, None, a new empty list.
inline Impl store_field(const char* field) {
    return [field](Args& a) -> py::object { return a[SelfArgs::self].attr("store").attr(field); };
}
inline Impl returns_none() {
    return [](Args&) -> py::object { return py::none(); };
}
inline Impl returns_new_list() {
    return [](Args&) -> py::object { return py::list(); };
}

// A method of `self` alone.
inline void self_method(ClassBuilder& cb, const std::string& name, const char* doc, Impl impl,
                        py::object returns = py::object()) {
    cb.method({.name = name,
               .doc = doc,
               .params = SelfArgs::params(),
               .returns = std::move(returns),
               .impl = std::move(impl)});
}

// `store.all_segment_labels`, or AttributeError "there is no mask available
// for the segment" when the store has none.
inline py::object segment_all_labels(py::handle store_owner) {
    try {
        return store_owner.attr("store").attr("all_segment_labels");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    raise(PyExc_AttributeError, "there is no mask available for the segment");
}

// The training rows (x, y, protected) of the segment `name`: its mask in
// `store.segment_labels` applied to each array of the dataset that `dataset()`
// returns (called once per array).
inline py::object segment_rows(py::handle store_owner, py::handle name, const std::function<py::object()>& dataset) {
    py::object labels = store_owner.attr("store").attr("all_segment_labels");
    if (!contains(labels, name)) {
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
            py::str(name), " not in the segments definedby the identify method");
        raise_obj(PyExc_ValueError, error);
    }
    try {
        py::object mask = store_owner.attr("store").attr("segment_labels")[name];
        py::object x = dataset().attr("x_train")[mask];
        py::object y = dataset().attr("y_train")[mask];
        py::object p = dataset().attr("protected_train")[mask];
        return py::make_tuple(x, y, p);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    raise(PyExc_AttributeError, "There is no mask available for the segment");
}

}  // namespace vorn
