// The package vorn_core: imports its modules in a fixed order and publishes
// their public names.
#include "py/binding.hpp"

#ifndef VORN_VERSION
#error "VORN_VERSION comes from pyproject.toml through CMake"
#endif

namespace vorn {
namespace {

// The package's public names: modules in import order, then every name in
// `__all__` order with the module it comes from. `startup` is imported but not
// listed; `__version__` is the package's own.
const PublicNames& public_names() {
    // Built once on the first call, so the import step and the `__all__` step read the same table
    // and stay in the same order.
    static const PublicNames table = {
        .modules = {"vorn_core.biasparams", "vorn_core.dataset", "vorn_core.dataset_loader", "vorn_core.metrics",
                    "vorn_core.model", "vorn_core.pipeline", "vorn_core.pipelines", "vorn_core.store",
                    "vorn_core.transforms", "vorn_core.utils", "vorn_core.db.handlers"},
        .exports = {
            {"BiasParams", "vorn_core.biasparams"},
            {"Dataset", "vorn_core.dataset"},
            {"DatasetLoader", "vorn_core.dataset_loader"},
            {"dataset_loader_from_pandas", "vorn_core.dataset_loader"},
            {"dataset_loader_from_csv", "vorn_core.dataset_loader"},
            {"split_dataset", "vorn_core.utils"},
            {"guess_cont_cat_col", "vorn_core.utils"},
            {"save_obj", "vorn_core.utils"},
            {"load_obj", "vorn_core.utils"},
            {"flag_biased_groups", "vorn_core.utils"},
            {"Dropna", "vorn_core.transforms"},
            {"EncodeLabels", "vorn_core.transforms"},
            {"Pipeline", "vorn_core.pipeline"},
            {"Step", "vorn_core.pipeline"},
            {"DataPipeline", "vorn_core.pipelines"},
            {"DebiasPipeline", "vorn_core.pipelines"},
            {"IdentifyBiasedSegmentPipeline", "vorn_core.pipelines"},
            {"RepairSegmentPipeline", "vorn_core.pipelines"},
            {"ResampleBiasedSegmentsStep", "vorn_core.pipelines"},
            {"ResampleUnbiasedSegmentsStep", "vorn_core.pipelines"},
            {"ResampleCustomSegmentsStep", "vorn_core.pipelines"},
            {"resample_group", "vorn_core.pipelines"},
            {"make_repaired_dataset", "vorn_core.pipelines"},
            {"Model", "vorn_core.model"},
            {"DefaultRandomForestClassifier", "vorn_core.model"},
            {"DefaultXGBoostClassifier", "vorn_core.model"},
            {"DefaultLogisticRegression", "vorn_core.model"},
            {"accuracy", "vorn_core.metrics"},
            {"true_pos_rate", "vorn_core.metrics"},
            {"true_neg_rate", "vorn_core.metrics"},
            {"equal_opportunity", "vorn_core.metrics"},
            {"demographic_parity", "vorn_core.metrics"},
            {"equal_odds_tnr", "vorn_core.metrics"},
            {"equal_odds_tpr", "vorn_core.metrics"},
            {"metric_diff", "vorn_core.metrics"},
            {"metric_protected", "vorn_core.metrics"},
            {"Store", "vorn_core.store"},
            {"FitModelStep", "vorn_core.pipelines"},
            {"CalculateMetricsStep", "vorn_core.pipelines"},
            {"FitSegmentStep", "vorn_core.pipelines"},
            {"GetGroupLabelStep", "vorn_core.pipelines"},
            {"RankBiasedSegmentsStep", "vorn_core.pipelines"},
            {"FitRepairedModelStep", "vorn_core.pipelines"},
            {"CalculateRepairedMetricsStep", "vorn_core.pipelines"},
            {"load_sample", "vorn_core.utils"},
            {"predictions_changed", "vorn_core.metrics"},
            {"CalculatePipelineChangeStatsStep", "vorn_core.pipelines"},
            {"BinningStep", "vorn_core.pipelines"},
            {"make_binned_dataset", "vorn_core.pipelines"},
            {"NearestNeighborsStep", "vorn_core.pipelines"},
            {"ProfilerStep", "vorn_core.pipelines"},
            {"ProtectedStatsStep", "vorn_core.pipelines"},
            {"EvaluateSourcesBiasStep", "vorn_core.pipelines"},
            {"EvaluateDebiasPipeline", "vorn_core.pipelines"},
            {"PipelineState", "vorn_core.pipeline"},
            {"startup", "vorn_core.db.handlers", false},
            {"__version__", nullptr},
        }};
    return table;
}

// Runs as the module's exec slot after the interpreter has created the module object. It returns 0
// on success, or -1 with a Python exception set, as that slot requires.
int exec_package(PyObject* module) {
    try {
        py::module_ pkg = py::reinterpret_borrow<py::module_>(module);
        install_importer(pkg);
        // Binds each listed name on the package from its module. The calls below depend on those
        // bindings being present.
        import_public_names(pkg, public_names());
        // `startup` is looked up on the package, so it is reachable only after the previous line
        // has bound it from `vorn_core.db.handlers`.
        pkg.attr("startup")();
        // Set before `set_all` because the table lists `__version__` with no module to take it
        // from, so the package must already hold it.
        pkg.attr("__version__") = py::str(VORN_VERSION);
        // Runs last, once every exported name and `__version__` exists on the package.
        set_all(pkg, public_names());
        return 0;
    } catch (py::error_already_set& e) {
        // Puts the caught exception back as the current Python error, so the -1 below reports it
        // to the import.
        e.restore();
    } VORN_CATCH_ALL {
        py::detail::try_translate_exceptions();
    }
    // Reached only from a catch branch, with an error already set, which tells the import
    // machinery that executing the module failed.
    return -1;
}

// A zero-terminated slot list. The exec slot makes this multi-phase initialisation, so
// `exec_package` runs on the module object that the import creates.
PyModuleDef_Slot package_slots[] = {
    {Py_mod_exec, (void*)exec_package},
    {0, nullptr},
};

// Per-module state size 0 and no method table: the package gets all its contents from
// `exec_package`.
PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT, "vorn_core", nullptr, 0, nullptr, package_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vorn

// Explicitly exported entry point. Its name has to match the module name `vorn_core` for the
// interpreter to find it.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vorn_core() {
    // Gives up before any module definition is handed out if runtime preparation fails.
    if (!vorn::prepare_runtime()) return nullptr;
    // Returns the definition rather than a module, and the interpreter then creates the module and
    // runs the exec slot.
    return PyModuleDef_Init(&vorn::package_def);
}
