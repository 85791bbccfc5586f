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
        {"vorn_core.pipeline", {"Pipeline", "Step", "PipelineState"}},
        {"vorn_core.store", {"Store"}},
        {"vorn_core.db.events", {}},
    };
    return steps;
}

const std::vector<const char*>& public_names() {
    static const std::vector<const char*> names = {
        "Pipeline", "Step", "Store", "PipelineState", "__version__",
    };
    return names;
}

int exec_package(PyObject* module) {
    try {
        py::module_ pkg = py::reinterpret_borrow<py::module_>(module);
        install_importer(pkg);
        for (const Step& s : import_steps()) {
            py::object mod = py::module_::import("importlib").attr("import_module")(s.module);
            for (const char* n : s.names) pkg.attr(n) = import_from(s.module, n);
        }
        pkg.attr("__version__") = py::str("1.0.0.a.dev");
        py::list all;
        for (const char* n : public_names()) all.append(n);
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
