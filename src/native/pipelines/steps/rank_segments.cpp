// RankBiasedSegmentsStep: the segments flagged as the most biased.
#include "steps.hpp"

namespace vorn::steps {
namespace {

// Records the cutoff among the store's thresholds, then flags groups from the store's
// segment_bias_metrics at that cutoff and saves them as biased_segment_labels; returns None on
// every path.
py::object rank_biased_segments_execute(Args& a) {
    using A = ExecuteKwargsArgs;
    py::handle self = a[A::self], log = a[A::log], pipeline = a[A::pipeline];
    py::object store = pipeline.attr("store");
    py::object cutoff = self.attr("cutoff");
    py::list entry;
    entry.append(py::make_tuple("RankBiasedSegmentsStep", "cutoff", cutoff));
    // The entry is added before the metrics lookup, so a run that fails below still records its
    // cutoff.
    thresholds_of(store).attr("extend")(entry);

    py::object missing;
    py::object metrics = attr_or_missing(store, "segment_bias_metrics", &missing);
    // When the metrics are missing, the failure is logged with the captured exception and an empty
    // label list takes the place of flagged groups.
    if (!metrics) {
        log_failure(log,
                    "There is no segment_bias_metrics in pipeline.store during the execution of the "
                    "RankBiasedSegmentsStep",
                    missing);
        store_unless_empty(store, "biased_segment_labels", py::list());
        return py::none();
    }
    py::object groups = global("flag_biased_groups")(metrics, cutoff);
    store_unless_empty(store, "biased_segment_labels", groups);
    return py::none();
}

}  // namespace

void define_rank_biased_segments_step(py::module_ m) {
    // Registers the step with a cutoff defaulting to 0.4 and the shared execute keyword
    // parameters.
    define_step_class(m, {.name = "RankBiasedSegmentsStep",
                          .init_params = {arg("cutoff").d(py::float_(0.4))},
                          .execute_params = ExecuteKwargsArgs::params(),
                          .execute = rank_biased_segments_execute,
                          .execute_returns = py::none()});
}

}  // namespace vorn::steps
