// C++ results as numpy arrays and pandas frames.
#include "output.hpp"

namespace vorn {

py::array to_bool_array(std::vector<std::uint8_t>&& values) {
    for (auto& v : values) v = v != 0;  // numpy bools are 0 or 1
    py::array bytes = to_array(std::move(values));
    return steal(PyObject_CallMethod(bytes.ptr(), "view", "s", "bool"));
}

py::array to_object_array(const std::vector<py::object>& values) {
    py::array out = steal(PyObject_CallMethod(numpy().ptr(), "empty", "ns", (Py_ssize_t)values.size(), "O"));
    for (size_t i = 0; i < values.size(); ++i) out[py::int_(i)] = values[i];
    return out;
}

py::array to_str_array(const std::vector<std::string>& values) {
    std::vector<py::object> texts;
    texts.reserve(values.size());
    for (auto& v : values) texts.push_back(py::str(v));
    return to_object_array(texts);
}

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
