// Steps of the segment repair: resampling of biased, unbiased or custom
// segments, and the helpers that resample a group and build the dataset.
#include "steps.hpp"

namespace vorn::steps {
namespace {

#define RESAMPLE_DOC_START                                                                        \
    " Equalizes rows with positive and negative outcome for privileged and unprivileged groups\n" \
    "    within every resampled segment.\n\n"                                                     \
    "    :param ratio_resample: where the number of rows drawn for each group lies between the\n" \
    "        smaller and the larger of the privileged and the unprivileged group's numbers; 1\n"  \
    "        gives the larger.\n"

void define_resample_step(py::module_ m, const char* name, const char* doc, const char* second) {
    define_step_class(m, {.name = name,
                          .doc = doc,
                          .init_params = {arg("ratio_resample").d(py::int_(1)), arg(second).none()},
                          .execute_params = execute_with_kwargs(),
                          .execute = not_built_yet(std::string(name) + ".execute"),
                          .execute_returns = py::none()});
}

}  // namespace

void define_resample_biased_segments_step(py::module_ m) {
    define_resample_step(m, "ResampleBiasedSegmentsStep",
                         RESAMPLE_DOC_START
                         "    :param feature_list: the names of the segments to resample, each taken by its mask in\n"
                         "        the store's segment_labels; when not given, the segments in the store's\n"
                         "        biased_segment_labels.\n"
                         "    ",
                         "feature_list");
}

void define_resample_unbiased_segments_step(py::module_ m) {
    define_resample_step(m, "ResampleUnbiasedSegmentsStep",
                         RESAMPLE_DOC_START
                         "    :param feature_list: the names of the segments to resample, each taken by its mask in\n"
                         "        the store's segment_labels; when not given, the segments that are not in\n"
                         "        biased_segment_labels.\n"
                         "    ",
                         "feature_list");
}

void define_resample_group(py::module_ m) {
    def(m, {.name = "resample_group",
            .params = {arg("data"), arg("label"), arg("protected"), arg("positive_outcome"), arg("negative_outcome"),
                       arg("privileged"), arg("unprivileged"), arg("ratio"), arg("random_seed")},
            .impl = not_built_yet("resample_group")});
}

void define_make_repaired_dataset(py::module_ m) {
    def(m, {.name = "make_repaired_dataset",
            .params = {arg("parent_dataset"), arg("x_train_r"), arg("y_train_r"), arg("protected_train_r"),
                       arg("x_valid_r"), arg("y_valid_r"), arg("protected_valid_r"), arg("col"), arg("name")},
            .impl = not_built_yet("make_repaired_dataset")});
}

void define_resample_custom_segments_step(py::module_ m) {
    define_resample_step(m, "ResampleCustomSegmentsStep",
                         RESAMPLE_DOC_START
                         "    :param segment_masks: a dictionary from a segment name of the caller's choice to a\n"
                         "        boolean mask over the training rows that marks the segment's members.\n"
                         "    ",
                         "segment_masks");
}

}  // namespace vorn::steps
