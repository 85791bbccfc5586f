// Steps of the biased-segment identification: segment labelling, segment
// fitting, ranking, nearest neighbours and the feature profiler.
#include "steps.hpp"

namespace vorn::steps {

void define_get_group_label_step(py::module_ m) {
    define_step_class(m, {.name = "GetGroupLabelStep",
                          .doc = "Step for generating cluster labels",
                          .init_params = {arg("nr_clusters").none(), arg("cluster_labels").none(),
                                          arg("group_def").none()},
                          .execute_params = execute_plain(),
                          .execute = not_built_yet("GetGroupLabelStep.execute")});
}

void define_generate_cluster_labels(py::module_ m) {
    def(m, {.name = "generate_cluster_labels",
            .params = {arg("data"), arg("seed").d(py::int_(2)), starstar("kwargs")},
            .returns = m.attr("np").attr("ndarray"),
            .impl = not_built_yet("generate_cluster_labels")});
}

void define_fit_segment_step(py::module_ m) {
    py::list fit_metrics;
    fit_metrics.append(m.attr("accuracy"));
    py::object List = m.attr("List");
    define_step_class(
        m, {.name = "FitSegmentStep",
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
                            arg("bias_metric").d(m.attr("true_pos_rate")),
                            arg("train_model_segment").d(py::bool_(false))},
            .execute_params = execute_plain(),
            .execute = not_built_yet("FitSegmentStep.execute")});
}

void define_rank_biased_segments_step(py::module_ m) {
    define_step_class(m, {.name = "RankBiasedSegmentsStep",
                          .init_params = {arg("cutoff").d(py::float_(0.4))},
                          .execute_params = execute_with_kwargs(),
                          .execute = not_built_yet("RankBiasedSegmentsStep.execute"),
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
            .execute = not_built_yet("NearestNeighborsStep.execute")});
}

void define_profiler_step(py::module_ m) {
    define_step_class(
        m, {.name = "ProfilerStep",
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
            .init_params = {arg("descriptive_metric").d(m.attr("np").attr("mean")),
                            arg("index_threshold").d(py::int_(20)),
                            arg("limited_features_threshold").d(py::float_(0.2)),
                            arg("group_threshold").d(py::int_(1000))},
            .execute_params = execute_plain(),
            .execute = not_built_yet("ProfilerStep.execute")});
}

}  // namespace vorn::steps
