// C++ results as numpy arrays and pandas frames.
#include "output.hpp"

namespace vorn {

py::object FrameBuilder::build(py::handle index) const {
    py::dict data;
    for (size_t i = 0; i < names_.size(); ++i) {
        py::str name(names_[i]);
        if (data.contains(name)) raise(PyExc_ValueError, "duplicate column name '" + names_[i] + "'");
        data[name] = columns_[i];
    }
    // the dict's order is the columns' order: pandas then skips matching
    // `columns` against the keys
    py::dict kw;
    if (index) kw["index"] = index;
    return py::reinterpret_borrow<py::object>(pandas()).attr("DataFrame")(data, **kw);
}

}  // namespace vorn
