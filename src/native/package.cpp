// The package vorn_core: imports its modules in a fixed order and publishes
// their public names.
#include "py/binding.hpp"

namespace vorn {
namespace {

struct Step {
    const char* module;
    std::vector<const char*> names;
};

// Modules in import order, with the names each one gives the package.
const std::vector<Step>& import_steps() {
    static const std::vector<Step> steps = {
        {"vorn_core.biasparams", {"BiasParams"}},
        {"vorn_core.dataset", {"Dataset"}},
        {"vorn_core.dataset_loader", {"DatasetLoader", "dataset_loader_from_csv", "dataset_loader_from_pandas"}},
        {"vorn_core.metrics",
         {"accuracy", "demographic_parity", "equal_odds_tnr", "equal_odds_tpr", "equal_opportunity", "metric_diff",
          "metric_protected", "true_neg_rate", "true_pos_rate", "predictions_changed"}},
        {"vorn_core.model",
         {"DefaultLogisticRegression", "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "Model"}},
        {"vorn_core.pipeline", {"Pipeline", "Step", "PipelineState"}},
        {"vorn_core.pipelines",
         {"CalculateMetricsStep", "CalculateRepairedMetricsStep", "DataPipeline", "DebiasPipeline", "FitModelStep",
          "FitRepairedModelStep", "FitSegmentStep", "GetGroupLabelStep", "IdentifyBiasedSegmentPipeline",
          "RankBiasedSegmentsStep", "RepairSegmentPipeline", "ResampleBiasedSegmentsStep",
          "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep", "make_repaired_dataset", "resample_group",
          "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
          "ProfilerStep", "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline"}},
        {"vorn_core.store", {"Store"}},
        {"vorn_core.transforms", {"Dropna", "EncodeLabels"}},
        {"vorn_core.utils",
         {"flag_biased_groups", "guess_cont_cat_col", "load_obj", "save_obj", "split_dataset", "load_sample"}},
        {"vorn_core.db.handlers", {"startup"}},
    };
    return steps;
}

const std::vector<const char*>& public_names() {
    static const std::vector<const char*> names = {
        "BiasParams", "Dataset", "DatasetLoader", "dataset_loader_from_pandas", "dataset_loader_from_csv",
        "split_dataset", "guess_cont_cat_col", "save_obj", "load_obj", "flag_biased_groups", "Dropna",
        "EncodeLabels", "Pipeline", "Step", "DataPipeline", "DebiasPipeline", "IdentifyBiasedSegmentPipeline",
        "RepairSegmentPipeline", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
        "ResampleCustomSegmentsStep", "resample_group", "make_repaired_dataset", "Model",
        "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "DefaultLogisticRegression", "accuracy",
        "true_pos_rate", "true_neg_rate", "equal_opportunity", "demographic_parity", "equal_odds_tnr",
        "equal_odds_tpr", "metric_diff", "metric_protected", "Store", "FitModelStep", "CalculateMetricsStep",
        "FitSegmentStep", "GetGroupLabelStep", "RankBiasedSegmentsStep", "FitRepairedModelStep",
        "CalculateRepairedMetricsStep", "load_sample", "predictions_changed", "CalculatePipelineChangeStatsStep",
        "BinningStep", "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
        "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "PipelineState", "__version__",
    };
    return names;
}

int exec_package(PyObject* module) {
    try {
        py::module_ pkg = py::reinterpret_borrow<py::module_>(module);
        install_importer(pkg);
        // Modules not built yet are skipped; the export list holds what is bound.
        for (const Step& s : import_steps()) {
            if (!module_registered(s.module)) continue;
            for (const char* n : s.names) pkg.attr(n) = import_from(s.module, n);
        }
        if (module_registered("vorn_core.db.handlers")) pkg.attr("startup")();
        pkg.attr("__version__") = py::str("1.0.0.a.dev");
        py::list all;
        for (const char* n : public_names())
            if (has_attr(pkg, py::str(n))) all.append(n);
        pkg.attr("__all__") = all;
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return -1;
}

PyModuleDef_Slot package_slots[] = {
    {Py_mod_exec, (void*)exec_package},
    {0, nullptr},
};

PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT, "vorn_core", nullptr, 0, nullptr, package_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vorn

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vorn_core() {
    return PyModuleDef_Init(&vorn::package_def);
}
