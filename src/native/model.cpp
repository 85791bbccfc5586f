// vorn_core.model: one small interface over any estimator with fit/predict,
// and the three default estimators.
#include "py/binding.hpp"

namespace vorn {
namespace {

Ref S_arch, S_fitted;
Ref XGBModel;  // xgboost's estimator base class (third-party, process lifetime)

// xgboost reads text as a file path (2.1 ends the process on an empty one) and
// hands other input that is no table to its C++ code: its estimators get only
// two-dimensional array-likes (arrays, frames, sparse matrices, nested lists).
void check_xgboost_input(py::handle estimator, py::handle x) {
    if (!py::isinstance(estimator, XGBModel.ptr())) return;
    std::string wanted = "x must be a two-dimensional array-like (rows of features) for an xgboost model, got ";
    PyObject* o = x.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) ||
        has_attr(py::type::of(x), VORN_STR("__fspath__")))
        raise(PyExc_TypeError, wanted + Py_TYPE(o)->tp_name);
    // the shape a table declares, else numpy's reading of it (nested lists)
    Py_ssize_t ndim;
    if (has_attr(x, VORN_STR("shape"))) {
        ndim = PyObject_Size(x.attr(VORN_STR("shape")).ptr());
        if (ndim < 0) throw py::error_already_set();
    } else {
        ndim = numpy().attr("ndim")(x).cast<Py_ssize_t>();
    }
    if (ndim == 2) return;
    if (ndim == 0) raise(PyExc_TypeError, wanted + Py_TYPE(o)->tp_name);
    raise(PyExc_ValueError, wanted + std::to_string(ndim) + " dimension" + (ndim == 1 ? "" : "s"));
}

VORN_SIGNATURE(InitArgs, (self), (model_architecture), (model_fitted, .none()), (kwargs, .starstar()));
VORN_SIGNATURE(FitArgs, (self), (x), (y));
VORN_SIGNATURE(PredictArgs, (self), (x));
VORN_SIGNATURE(DefaultInitArgs, (self), (kwargs, .starstar()));

py::object model_init(Args& a) {
    py::handle self = a[InitArgs::self], architecture = a[InitArgs::model_architecture];
    // identity, not truth: an unfitted scikit-learn ensemble has no truth value
    if (architecture.is_none()) raise(PyExc_ValueError, "model_architecture must be provided");
    self.attr(S_arch.get()) = architecture;
    self.attr(S_fitted.get()) = a[InitArgs::model_fitted];
    return py::none();
}

py::object model_fit(Args& a) {
    py::handle self = a[FitArgs::self];
    py::object architecture = self.attr(S_arch.get());
    check_xgboost_input(architecture, a[FitArgs::x]);
    py::object fitted = architecture.attr("fit")(a[FitArgs::x], a[FitArgs::y]);
    self.attr(S_fitted.get()) = fitted;
    return py::none();
}

py::object model_predict(Args& a) {
    py::object fitted = a[PredictArgs::self].attr(S_fitted.get());
    check_xgboost_input(fitted, a[PredictArgs::x]);
    return fitted.attr("predict")(a[PredictArgs::x]);
}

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

using Settings = std::vector<std::pair<const char*, py::object>>;

// A Model whose constructor wraps a new `estimator` (a name of this module)
// built with fixed settings, keywords in this order.
void define_default(py::module_ m, py::tuple bases, const char* name, const char* estimator, Settings settings) {
    ClassBuilder cb(m, name);
    cb.method({.name = "__init__",
               .params = DefaultInitArgs::params(m),
               .returns = py::none(),
               .impl = [estimator, settings = std::move(settings)](Args& a) -> py::object {
                   set_default(a[DefaultInitArgs::self], build_estimator(estimator, settings));
                   return py::none();
               }});
    cb.build(bases);
}

void body(py::module_ m) {
    S_arch.set(py::str("model_architecture"));
    S_fitted.set(py::str("model_fitted"));
    m.attr("LogisticRegression") = import_from("sklearn.linear_model", "LogisticRegression");
    m.attr("XGBClassifier") = import_from("xgboost", "XGBClassifier");
    if (!XGBModel) XGBModel.set(import_from("xgboost", "XGBModel"));
    m.attr("RandomForestClassifier") = import_from("sklearn.ensemble", "RandomForestClassifier");

    ClassBuilder mb(m, "Model");
    mb.doc("User supplied dataset model");
    mb.method({.name = "__init__", .params = InitArgs::params(m), .returns = py::none(), .impl = model_init});
    mb.method({.name = "fit", .params = FitArgs::params(m), .impl = model_fit});
    mb.method({.name = "predict", .params = PredictArgs::params(m), .impl = model_predict});
    py::object Model = mb.build();
    py::tuple bases = py::make_tuple(Model);

    define_default(m, bases, "DefaultRandomForestClassifier", "RandomForestClassifier",
                   {{"n_estimators", py::int_(100)},
                    {"min_samples_leaf", py::int_(3)},
                    {"max_features", py::float_(0.5)},
                    {"max_depth", py::int_(30)},
                    {"n_jobs", py::int_(-1)},
                    {"oob_score", py::bool_(false)},
                    {"random_state", py::int_(4)}});
    define_default(m, bases, "DefaultXGBoostClassifier", "XGBClassifier",
                   {{"use_label_encoder", py::bool_(false)},
                    {"eval_metric", py::str("logloss")},
                    {"random_state", py::int_(4)},
                    {"verbosity", py::int_(0)},
                    {"silent", py::bool_(true)}});
    define_default(m, bases, "DefaultLogisticRegression", "LogisticRegression",
                   {{"random_state", py::int_(4)}, {"max_iter", py::int_(1000)}});
}

ModuleRegistrar reg("vorn_core.model", body);

}  // namespace
}  // namespace vorn
