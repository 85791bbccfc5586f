// NearestNeighborsStep: the nearest training rows of every training row.
#include "steps.hpp"

namespace vorn::steps {
namespace {

py::object nearest_neighbors_execute(Args& a) {
    using A = ExecutePlainArgs;
    py::handle self = a[A::self], log = a[A::log], pipeline = a[A::pipeline];
    py::object store = pipeline.attr("store");
    // The scale_data entry goes on the shared thresholds list before the dataset is read, so it is
    // recorded even when the step then returns early.
    py::object thresholds = thresholds_of(store);
    py::object scale = self.attr("scale_data");
    py::list entry;
    entry.append(py::make_tuple("NearestNeighborsStep", "scale_data", scale));
    thresholds.attr("extend")(entry);

    py::object x;
    try {
        x = store.attr("dataset").attr("x_train");
    } catch (py::error_already_set& e) {
        // Only a missing attribute on the store or dataset is logged and skipped, which leaves
        // store.nearest_neighbors unset; any other error propagates.
        if (!e.matches(PyExc_AttributeError)) throw;
        log_failure(log, "No dataset available at pipeline.store.dataset                for NearestNeighborsStep", e);
        return py::none();
    }
    // The scaler is fitted on the training rows and then transforms those same rows, so the search
    // runs on standardised features.
    if (truth(scale)) {
        py::object scaler = global("StandardScaler")();
        scaler.attr("fit")(x);
        x = scaler.attr("transform")(x);
    }
    // The neighbour count comes from self.nr_neighbors, the name __init__ gives the n_neighbors
    // argument.
    py::object nn = global("NearestNeighbors")(py::arg("n_neighbors") = self.attr("nr_neighbors"),
                                               py::arg("algorithm") = "ball_tree");
    nn.attr("fit")(x);
    // The fitted rows are queried again, so the search finds neighbours of the training rows among
    // themselves; kneighbors returns distances first and indices second.
    auto found = unpack(nn.attr("kneighbors")(x), 2);
    py::dict result;
    result["indxs"] = found[1];
    result["distances"] = found[0];
    store.attr("nearest_neighbors") = result;
    return py::none();
}

}  // namespace

void define_nearest_neighbors_step(py::module_ m) {
    define_step_class(m, {.name = "NearestNeighborsStep",
                          .doc = R"( Calculate nearest neighbors for the pipeline dataset.

    :param n_neighbors: the number of nearest neighbours to find.
    :param scale_data: when true, the features are scaled with a standard scaler before
        the search.
    )",
                          .init_params = {arg("n_neighbors").d(py::int_(10)).as("nr_neighbors"),
                                          arg("scale_data").d(py::bool_(true))},
                          .execute_params = ExecutePlainArgs::params(),
                          .execute = nearest_neighbors_execute});
}

}  // namespace vorn::steps
