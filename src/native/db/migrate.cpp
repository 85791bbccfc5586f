// vorn_core.db.migrate: creates the missing tables and, on a new database, the
// schema version row and the default project of the current user.
#include "../py/binding.hpp"

namespace vorn {
namespace {

VORN_SIGNATURE(MigrateArgs, (engine), (Session));

py::object migrate(Args& a) {
    py::handle engine = a[MigrateArgs::engine], factory = a[MigrateArgs::Session];
    // Reached through the module object when called: the models module is
    // still loading while this one is.
    py::object models = global("models");
    models.attr("Base").attr("metadata").attr("create_all")(py::arg("bind") = engine);
    with_context(factory(), [&](py::object session) -> py::object {
        bool created_db = false;
        try {
            session.attr("query")(models.attr("SchemaVersion")).attr("one")();
        } catch (py::error_already_set& e) {
            if (!e.matches(global("NoResultFound"))) throw;
            created_db = true;
        }
        if (created_db) {
            session.attr("add")(models.attr("SchemaVersion")(py::arg("version") = global("LATEST_SCHEMA_VERSION")));
            session.attr("commit")();
            py::object project = models.attr("ProjectRecord").attr("get_default_project")(session);
            session.attr("add")(project);
            session.attr("commit")();
        }
        return py::none();
    });
    return py::none();
}

void body(py::module_ m) {
    import_names(m, "sqlalchemy.exc", {"NoResultFound"});
    m.attr("models") = import("vorn_core.db.models");
    m.attr("LATEST_SCHEMA_VERSION") = py::int_(1);
    def(m, {.name = "migrate",
            .doc = R"(Connect to the db and ensure the tables are current

:param db: Database to connect to.)",
            .params = MigrateArgs::params(m),
            .impl = migrate});
}

ModuleRegistrar reg("vorn_core.db.migrate", body);

}  // namespace
}  // namespace vorn
