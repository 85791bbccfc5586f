// vorn_core.model: one small interface over any estimator with fit/predict,
// and the three default estimators.
#include "py/binding.hpp"

namespace vorn {
namespace {

Ref S_arch, S_fitted;

py::object model_init(Args& a) {
    py::handle self = a[0], architecture = a[1];
    // identity, not truth: an unfitted scikit-learn ensemble has no truth value
    if (architecture.is_none()) raise(PyExc_ValueError, "model_architecture must be provided");
    self.attr(S_arch.get()) = architecture;
    self.attr(S_fitted.get()) = a[2];
    return py::none();
}

py::object model_fit(Args& a) {
    py::handle self = a[0];
    py::object fitted = self.attr(S_arch.get()).attr("fit")(a[1], a[2]);
    self.attr(S_fitted.get()) = fitted;
    return py::none();
}

py::object model_predict(Args& a) { return a[0].attr(S_fitted.get()).attr("predict")(a[1]); }

// Builds the class's estimator with its fixed settings (keywords in this order).
py::object build_estimator(const char* cls, const std::vector<std::pair<const char*, py::object>>& settings) {
    py::object type = global(cls);
    py::dict kw;
    for (auto& [k, v] : settings) kw[k] = v;
    return type(**kw);
}

void set_default(py::handle self, py::object estimator) {
    self.attr(S_arch.get()) = estimator;
    self.attr(S_fitted.get()) = py::none();
}

void body(py::module_ m) {
    S_arch.set(py::str("model_architecture"));
    S_fitted.set(py::str("model_fitted"));
    m.attr("LogisticRegression") = import_from("sklearn.linear_model", "LogisticRegression");
    m.attr("XGBClassifier") = import_from("xgboost", "XGBClassifier");
    m.attr("RandomForestClassifier") = import_from("sklearn.ensemble", "RandomForestClassifier");

    ClassBuilder mb(m, "Model");
    mb.doc("User supplied dataset model");
    mb.method("__init__", {arg("self"), arg("model_architecture"), arg("model_fitted").none(), starstar("kwargs")},
              model_init, nullptr, py::none());
    mb.method("fit", {arg("self"), arg("x"), arg("y")}, model_fit);
    mb.method("predict", {arg("self"), arg("x")}, model_predict);
    py::object Model = mb.build();
    py::tuple bases = py::make_tuple(Model);

    ClassBuilder rf(m, "DefaultRandomForestClassifier");
    rf.method("__init__", {arg("self"), starstar("kwargs")}, [](Args& a) -> py::object {
        set_default(a[0], build_estimator("RandomForestClassifier", {{"n_estimators", py::int_(100)},
                                                                     {"min_samples_leaf", py::int_(3)},
                                                                     {"max_features", py::float_(0.5)},
                                                                     {"max_depth", py::int_(30)},
                                                                     {"n_jobs", py::int_(-1)},
                                                                     {"oob_score", py::bool_(false)},
                                                                     {"random_state", py::int_(4)}}));
        return py::none();
    }, nullptr, py::none());
    rf.build(bases);

    ClassBuilder xgb(m, "DefaultXGBoostClassifier");
    xgb.method("__init__", {arg("self"), starstar("kwargs")}, [](Args& a) -> py::object {
        set_default(a[0], build_estimator("XGBClassifier", {{"use_label_encoder", py::bool_(false)},
                                                            {"eval_metric", py::str("logloss")},
                                                            {"random_state", py::int_(4)},
                                                            {"verbosity", py::int_(0)},
                                                            {"silent", py::bool_(true)}}));
        return py::none();
    }, nullptr, py::none());
    xgb.build(bases);

    ClassBuilder lr(m, "DefaultLogisticRegression");
    lr.method("__init__", {arg("self"), starstar("kwargs")}, [](Args& a) -> py::object {
        set_default(a[0], build_estimator("LogisticRegression",
                                          {{"random_state", py::int_(4)}, {"max_iter", py::int_(1000)}}));
        return py::none();
    }, nullptr, py::none());
    lr.build(bases);
}

ModuleRegistrar reg("vorn_core.model", body);

}  // namespace
}  // namespace vorn
