// vorn_core.biasparams: the record of what bias is measured against.
#include "py/binding.hpp"

namespace vorn {
namespace {

void body(py::module_ m) {
    m.attr("namedtuple") = import("collections").attr("namedtuple");
    // module= on the named tuple: pickles find it here
    make_namedtuple(m, "BiasParams",
                    {"protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"});
}

ModuleRegistrar reg("vorn_core.biasparams", body);

}  // namespace
}  // namespace vorn
