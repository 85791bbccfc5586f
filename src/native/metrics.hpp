// Calls of the package's metric functions that share their arrays.
#pragma once

#include "py/binding.hpp"

#include <memory>

namespace vorn::metrics {

// Answers the calls a metric step makes on one set of arrays (predictions,
// labels, protected values and the four bias values) from one counting pass:
// the package's metrics, `metric_protected` and `metric_diff` with a package
// metric. Any other call (a user's metric, a patched function, arrays or
// values the kernel does not read) runs the function itself; the counts are
// then dropped, since that code may have changed the arrays in place.
class SharedCounts {
public:
    SharedCounts();
    ~SharedCounts();
    SharedCounts(const SharedCounts&) = delete;
    SharedCounts& operator=(const SharedCounts&) = delete;

    // fn(**kw), or fn(metric=metric, **kw) when `metric` is given.
    py::object call(py::handle fn, py::handle metric, py::handle kw);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace vorn::metrics
