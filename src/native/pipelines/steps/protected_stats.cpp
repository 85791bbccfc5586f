// ProtectedStatsStep: privileged against unprivileged groups in every segment,
// and the issue tables built from the comparison.
#include "steps.hpp"

namespace vorn::steps {

void define_protected_stats_step(py::module_ m) {
    define_step_class(
        m, {.name = "ProtectedStatsStep",
            .doc = " Calculate stats for unprivileged vs. privileged groups in every segment and build the\n"
                   "    issue tables.\n\n"
                   "    :param sampling_threshold: the sample index below which a group counts as\n"
                   "        under-sampled.\n"
                   "    :param skew_threshold: the largest difference between the two groups' shares of rows\n"
                   "        with the positive outcome that is not an issue.\n"
                   "    :param limited_features_threshold: the segment bias-metric value above which a segment\n"
                   "        has the limited-features issue.\n"
                   "    :param correlation_threshold: the threshold on the difference between the groups in a\n"
                   "        feature's correlation with the label.\n"
                   "    :param proxy_threshold: the absolute correlation of a feature with the protected values\n"
                   "        above which the feature is a proxy.\n"
                   "    :param group_threshold: the smallest number of training rows that a segment needs to\n"
                   "        stay in the clean tables.\n"
                   "    ",
            .init_params = {arg("sampling_threshold").d(py::int_(80)), arg("skew_threshold").d(py::float_(0.2)),
                            arg("limited_features_threshold").d(py::float_(0.2)),
                            arg("correlation_threshold").d(py::float_(0.2)),
                            arg("proxy_threshold").d(py::float_(0.5)), arg("group_threshold").d(py::int_(1000))},
            .execute_params = execute_plain(),
            .execute = not_built_yet("ProtectedStatsStep.execute")});
}

}  // namespace vorn::steps
