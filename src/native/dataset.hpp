// Building a Dataset from its parts: the loader, the binning step and the
// repair all make one the same way.
#pragma once

#include "py/binding.hpp"

namespace vorn {

struct DatasetParts {
    py::object x_train, y_train, protected_train;
    py::object x_valid, y_valid, protected_valid;
    py::object col;      // {"features_col", "cat_col", "cont_col"}
    py::object history;  // the parent's history (a list); empty handle: a new list
    py::object name;     // empty handle: None
};

// `dataset_class(x_train=..., ..., col=..., history=..., name=...)`: the class
// is passed in, as the caller reads it from its own module's names.
py::object make_dataset(py::handle dataset_class, const DatasetParts& parts);

}  // namespace vorn
