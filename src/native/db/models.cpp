// vorn_core.db.models: the record classes on the ORM's declarative base, the
// connection state and the record operations.
#include "../py/binding.hpp"

#include <functional>
#include <string>

namespace vorn {
namespace {

// `format(v, "")` gives the same text as `str(v)` for most values. None gives "None".
py::object format_value(py::handle v) { return builtin("format")(v, py::str("")); }

py::str concat(std::initializer_list<py::object> parts) {
    py::list items;
    for (auto& p : parts) items.append(p);
    // The parts are joined with no separator between them.
    return py::str("").attr("join")(items);
}

// ---------------------------------------------------------------- connection

void set_global(const char* name, py::handle value) {
    // This writes into the globals of the module whose function is running, so later global()
    // reads see the new value. A failed write raises the pending Python error.
    if (PyDict_SetItemString(current_globals().ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

VORN_SIGNATURE(DsnArgs, (dsn, .t(builtin("str"))));

py::object set_dsn(Args& a) {
    // Only the string is stored. get_engine caches its engine, so a DSN set after the first
    // get_engine call is not used by that engine.
    set_global("_dsn", a[DsnArgs::dsn]);
    return py::none();
}

py::object get_engine(Args&) {
    py::object engine = global("_engine");
    // The engine is created once and returned from the cache afterwards.
    if (truth(engine)) return engine;
    py::object dsn = global("_dsn");
    py::object create = global("create_engine");
    py::object serializer = global("json_serializer");
    if (truth(dsn.attr("startswith")("sqlite:"))) {
        py::dict connect_args;
        // SQLite connections may otherwise be used only from the thread that opened them. The
        // scoped sessions may run on other threads.
        connect_args["check_same_thread"] = false;
        engine = create(dsn, py::arg("json_serializer") = serializer, py::arg("connect_args") = connect_args);
    } else {
        engine = create(dsn, py::arg("json_serializer") = serializer);
    }
    set_global("_engine", engine);
    return engine;
}

// Another process migrating the same new database at the same moment makes
// table creation or the version row collide; a fresh attempt sees its work.
constexpr int kMigrationAttempts = 5;

void migrate_database(py::handle engine, py::handle factory) {
    py::object db_error = import("sqlalchemy.exc").attr("DBAPIError");
    // Up to five attempts are made, with waits of 0.05, 0.10, 0.15 and 0.20 seconds between them,
    // 0.5 s in all. The fifth failure is rethrown.
    for (int attempt = 1;; ++attempt) {
        try {
            // global("migrate") is the migrate module. Its migrate function creates the tables
            // and, on a new database, the starting rows.
            global("migrate").attr("migrate")(engine, factory);
            return;
        } catch (py::error_already_set& e) {
            // Errors that are not DBAPIError are rethrown at once, without retrying.
            if (attempt == kMigrationAttempts || !e.matches(db_error)) throw;
        }
        // The thread's scoped session is discarded so the next attempt starts on a fresh one, not
        // on a transaction that failed.
        factory.attr("remove")();
        import("time").attr("sleep")(0.05 * attempt);
    }
}

// SQLite's "unable to open database file" names no file: a note names it,
// and how to choose another database.
std::string unopened_file_note(py::error_already_set& e, py::handle engine) {
    // Each of these checks returns an empty note when the error is not SQLite failing to open a
    // named file.
    if (!e.matches(import("sqlalchemy.exc").attr("OperationalError"))) return {};
    if (!equal(engine.attr("dialect").attr("name"), py::str("sqlite"))) return {};
    py::object cause = e.value().attr("orig");
    if (!equal(py::str(cause), py::str("unable to open database file"))) return {};
    py::object database = engine.attr("url").attr("database");
    // An in-memory or empty database name has no file to report.
    if (!truth(database) || equal(database, py::str(":memory:"))) return {};
    py::object os_path = import("os.path");
    // A relative file name is resolved against the current directory. For example, "vorn.db" run
    // from /tmp gives /tmp/vorn.db.
    std::string file = py::str(os_path.attr("normpath")(os_path.attr("abspath")(database)));
    // The name is compared as text with DEFAULT_DB_PATH to tell the default file from one chosen
    // with set_dsn.
    bool is_default = equal(database, py::str(global("DEFAULT_DB_PATH")));
    std::string note = std::string(is_default ? "The default database file " : "The database file ") + file +
                       (is_default ? " (beside the installed package)" : "") +
                       " cannot be opened or created: its folder must exist and be writable. Choose another "
                       "database with vorn_core.db.models.set_dsn before the first pipeline, e.g. "
                       "set_dsn(\"sqlite:////path/to/vorn.db\").";
    return note;
}

py::object get_session(Args&) {
    py::object factory = global("_Session");
    if (!truth(factory)) {
        py::object engine = global("get_engine")();
        py::object fresh = global("scoped_session")(global("sessionmaker")(py::arg("bind") = engine));
        // Published only once the database is migrated: a failed migration
        // (locked or unwritable file) is tried again by the next session.
        try {
            migrate_database(engine, fresh);
        } catch (py::error_already_set& e) {
            // The note is built only when the error is being handled, then the original error is
            // rethrown.
            add_note(e, [&] { return unopened_file_note(e, engine); });
            throw;
        }
        // If _Session was published while this migration ran, that factory is kept and `fresh` is
        // dropped. This way all callers share one scoped factory.
        factory = global("_Session");
        if (!truth(factory)) {
            set_global("_Session", fresh);
            factory = fresh;
        }
    }
    // Calling the scoped factory returns the current thread's session, creating it on first use.
    return factory();
}

py::object close_session(Args&) {
    // This assumes get_session has already published a factory. While _Session is still None there
    // is nothing to close.
    global("_Session").attr("close")();
    return py::none();
}

// ---------------------------------------------------------------- columns

// Class bodies run while the module loads: they read the module's names directly.
py::object column(py::module_ m, py::handle type, py::dict kw = py::dict()) { return m.attr("Column")(type, **kw); }

py::object column_fk(py::module_ m, py::handle type, py::object fk, py::dict kw = py::dict()) {
    return m.attr("Column")(type, fk, **kw);
}

// With `indexed` set, the primary key also gets an index.
py::dict kw_primary(bool indexed) {
    py::dict kw;
    kw["primary_key"] = true;
    if (indexed) kw["index"] = true;
    return kw;
}

py::object fk(py::module_ m, const char* target) { return m.attr("ForeignKey")(target); }

py::object relationship(py::module_ m, const char* target, const char* back_populates) {
    // back_populates links the two sides of a relation. The name must match the attribute on the
    // other class, as with User.projects and ProjectRecord.owner.
    return m.attr("relationship")(target, py::arg("back_populates") = back_populates);
}

// The first (oldest) row of a query, or None: databases of earlier versions
// may hold two, made by processes that started on them at the same moment.
py::object oldest(py::object query, py::handle cls) { return query.attr("order_by")(cls.attr("id")).attr("first")(); }

// Any fixed key: every find-or-create of the package waits for the same lock.
constexpr const char* kCreateLock = "SELECT pg_advisory_xact_lock(7570826845)";

// Takes a lock that every other find-or-create on the database waits for,
// held until the session's transaction ends: SQLite's write lock, a
// transaction-scoped advisory lock on PostgreSQL. No key or constraint is
// needed, so database files of earlier versions are served the same way.
void lock_for_create(py::handle session) {
    // The dialect is read from the session's own connection, so the lock is taken in that
    // connection's transaction.
    py::object connection = session.attr("connection")();
    py::object dialect = connection.attr("dialect").attr("name");
    if (equal(dialect, py::str("postgresql"))) {
        // The advisory lock is released when the transaction ends, that is, at the commit in
        // find_or_create.
        connection.attr("exec_driver_sql")(kCreateLock);
    } else if (equal(dialect, py::str("sqlite"))) {
        // The driver opens a transaction only before its first write; one
        // already open holds the write lock since that write.
        py::object driver_connection = connection.attr("connection").attr("dbapi_connection");
        // BEGIN IMMEDIATE takes SQLite's write lock now. A second process then waits here instead
        // of at its insert.
        if (!truth(driver_connection.attr("in_transaction"))) connection.attr("exec_driver_sql")("BEGIN IMMEDIATE");
    }
}

// The row `find` returns, else a new one from `make`, added and committed.
// Processes starting on one database at once would each find no row and
// each create one: the miss is looked up again under the lock, so the
// second process finds the first one's row (and the lock ends with the
// caller's transaction).
py::object find_or_create(py::handle session, const std::function<py::object()>& find,
                          const std::function<py::object()>& make) {
    // The first lookup takes no lock, so the usual case, where the row already exists, never
    // waits.
    py::object row = find();
    if (!row.is_none()) return row;
    lock_for_create(session);
    // The lookup is repeated under the lock. A row that another process committed while this one
    // waited is found here.
    row = find();
    if (!row.is_none()) return row;
    row = make();
    session.attr("add")(row);
    // The commit stores the row and ends the transaction, which releases the lock.
    session.attr("commit")();
    return row;
}

// ---------------------------------------------------------------- SchemaVersion, User

VORN_SIGNATURE(SessionArgs, (cls), (session, .t(m.attr("Session"))));

void define_schema_version(py::module_ m) {
    ClassBuilder cb(m, "SchemaVersion");
    cb.attr("__tablename__", py::str("schema_version"));
    // Each database holds only the single version row that migrate adds to a new database.
    cb.attr("version", column(m, m.attr("Integer"), kw_primary(false)));
    cb.build(py::make_tuple(m.attr("Base")));
}

py::object user_get_current_user(Args& a) {
    py::handle cls = a[SessionArgs::cls], session = a[SessionArgs::session];
    // The operating-system login name is the user's key. Each login gets its own User row.
    py::object username = global("getpass").attr("getuser")();
    return find_or_create(
        session,
        [&] { return oldest(session.attr("query")(cls).attr("filter")(eq(cls.attr("username"), username)), cls); },
        [&] { return cls(py::arg("username") = username); });
}

py::object user_rolenames(Args& a) {
    try {
        // Roles are a comma-separated string. "admin,viewer" gives ["admin", "viewer"], and an
        // empty string gives [""].
        return a[SelfArgs::self].attr("roles").attr("split")(",");
    } catch (py::error_already_set& e) {
        // An error that is_exception_subclass accepts gives an empty list. Any other error
        // propagates.
        if (!is_exception_subclass(e)) throw;
        return py::list();
    }
}

VORN_SIGNATURE(LookupArgs, (cls), (username));

py::object user_lookup(Args& a) {
    py::dict by;
    by["username"] = a[LookupArgs::username];
    // This reads the published _Session directly, so get_session must have run first. SQLAlchemy's
    // one_or_none raises if two users share the name, and returns None if there is none.
    return global("_Session")().attr("query")(a[LookupArgs::cls]).attr("filter_by")(**by).attr("one_or_none")();
}

VORN_SIGNATURE(IdentifyArgs, (cls), (id));

py::object user_identify(Args& a) {
    // This is a primary-key lookup in the shared session. It returns None for an unknown id.
    return global("_Session")().attr("get")(a[IdentifyArgs::cls], a[IdentifyArgs::id]);
}

py::object user_repr(Args& a) {
    py::handle self = a[SelfArgs::self];
    // For example, id 3, username "u1" and no full name give `<User [3] u1 "None">`.
    return concat({py::str("<User ["), format_value(self.attr("id")), py::str("] "),
                   format_value(self.attr("username")), py::str(" \""), format_value(self.attr("full_name")),
                   py::str("\">")});
}

Impl names_tuple(std::vector<const char*> names) {
    // __json__ returns the names of the attributes to serialize, not their values.
    return [names = std::move(names)](Args&) -> py::object {
        py::tuple out(names.size());
        for (size_t i = 0; i < names.size(); ++i) out[i] = py::str(names[i]);
        return out;
    };
}

void define_user(py::module_ m) {
    py::object Integer = m.attr("Integer"), String = m.attr("String");
    ClassBuilder cb(m, "User");
    cb.attr("__tablename__", py::str("user"));
    cb.attr("id", column(m, Integer, kw_primary(true)));
    cb.attr("username", column(m, String));
    py::dict nullable;
    nullable["nullable"] = true;
    cb.attr("password", column(m, String, nullable));
    cb.attr("full_name", column(m, String));
    py::dict active;
    active["default"] = true;
    // The Python default applies to objects built here. The server default is what the table
    // declares for rows inserted by other means.
    active["server_default"] = "true";
    cb.attr("is_active", column(m, m.attr("Boolean"), active));
    cb.attr("roles", column(m, String));
    // A user's projects are the ProjectRecord rows whose owner is this user.
    cb.attr("projects", relationship(m, "ProjectRecord", "owner"));
    cb.method({.name = "__json__",
               .params = SelfArgs::params(),
               .impl = names_tuple({"id", "username", "full_name", "is_active", "roles"})});
    cb.class_method({.name = "get_current_user",
                     .doc = "Current user based on the current user login",
                     .params = SessionArgs::params(m),
                     .impl = user_get_current_user});
    cb.property({.name = "rolenames", .params = SelfArgs::params(), .impl = user_rolenames});
    cb.class_method({.name = "lookup", .params = LookupArgs::params(m), .impl = user_lookup});
    cb.class_method({.name = "identify", .params = IdentifyArgs::params(m), .impl = user_identify});
    cb.property({.name = "identity", .params = SelfArgs::params(), .impl = [](Args& a) -> py::object {
                     return a[SelfArgs::self].attr("id");
                 }});
    cb.method({.name = "__repr__", .params = SelfArgs::params(), .returns = builtin("str"), .impl = user_repr});
    cb.build(py::make_tuple(m.attr("Base")));
}

// ---------------------------------------------------------------- ProjectRecord

py::object project_get_default_project(Args& a) {
    py::handle cls = a[SessionArgs::cls], session = a[SessionArgs::session];
    // The current user is found or created first. If created, that commit ends the first lock, and
    // the project lookup below takes the lock again.
    py::object user = global("User").attr("get_current_user")(session);
    py::object name = cls.attr("DEFAULT_NAME");
    return find_or_create(
        session,
        [&] {
            py::object query = session.attr("query")(cls);
            // The default project is looked up per owner, so each login gets its own "Default
            // Project".
            return oldest(query.attr("filter")(eq(cls.attr("name"), name), eq(cls.attr("owner"), user)), cls);
        },
        [&] { return cls(py::arg("name") = name, py::arg("owner") = user); });
}

void define_project(py::module_ m) {
    py::object Integer = m.attr("Integer"), DateTime = m.attr("DateTime");
    ClassBuilder cb(m, "ProjectRecord");
    cb.doc("An Vorn Project");
    cb.attr("__tablename__", py::str("project"));
    cb.attr("DEFAULT_NAME", py::str("Default Project"));
    cb.attr("id", column(m, Integer, kw_primary(true)));
    cb.attr("name", column(m, m.attr("String")));
    // owner_id references user.id, and the owner relationship below is built on it.
    cb.attr("owner_id", column_fk(m, Integer, fk(m, "user.id")));
    py::dict created;
    created["index"] = true;
    // The default is the function itself, so each insert gets its own timestamp instead of the
    // module's load time.
    created["default"] = m.attr("datetime").attr("datetime").attr("utcnow");
    cb.attr("created_date", column(m, DateTime, created));
    py::dict indexed;
    indexed["index"] = true;
    cb.attr("end_date", column(m, DateTime, indexed));
    cb.attr("owner", relationship(m, "User", "projects"));
    // The relationship is named data_pipelines, but it holds PipelineRecord rows of every type.
    cb.attr("data_pipelines", relationship(m, "PipelineRecord", "project"));
    cb.class_method(
        {.name = "get_default_project", .params = SessionArgs::params(m), .impl = project_get_default_project});
    cb.method({.name = "__json__",
               .params = SelfArgs::params(),
               .impl = names_tuple({"id", "name", "owner_id", "created_date", "end_date", "owner"})});
    cb.build(py::make_tuple(m.attr("Base")));
}

// ---------------------------------------------------------------- PipelineRecord

VORN_SIGNATURE(PipelineToDbArgs, (cls), (session, .t(m.attr("Session"))),
               (pipeline, .t(py::str("vorn_core.DataPipeline"))), (kind, .t(m.attr("PipelineType"))));

py::object pipeline_to_db(Args& a) {
    py::handle cls = a[PipelineToDbArgs::cls], session = a[PipelineToDbArgs::session];
    py::handle pipeline = a[PipelineToDbArgs::pipeline];
    py::object project = global("ProjectRecord").attr("get_default_project")(session);
    py::object record =
        cls(py::arg("id") = pipeline.attr("id"), py::arg("name") = pipeline.attr("name"), py::arg("project") = project,
            py::arg("type") = a[PipelineToDbArgs::kind], py::arg("state") = pipeline.attr("state"));
    session.attr("add")(record);
    // Only pipelines with a dataset_loader get a loader record, which is linked to this pipeline
    // record.
    if (has_attr(pipeline, py::str("dataset_loader"))) {
        py::object loader = global("DatasetLoaderRecord").attr("to_db")(session, pipeline.attr("dataset_loader"));
        loader.attr("data_pipeline") = record;
    }
    return record;
}

// "<Prefix " + format(first) + " " + format(second) + ">"
Impl text_form(const char* prefix, const char* first, const char* second) {
    return [=](Args& a) -> py::object {
        py::handle self = a[SelfArgs::self];
        // For example, a MetricsRecord with kind "diff" and result {'a': 1} gives "<Metric: diff
        // {'a': 1}>".
        return concat({py::str(prefix), format_value(self.attr(first)), py::str(" "), format_value(self.attr(second)),
                       py::str(">")});
    };
}

void define_pipeline(py::module_ m) {
    py::object Integer = m.attr("Integer"), String = m.attr("String"), DateTime = m.attr("DateTime");
    py::object SaEnum = m.attr("Enum");
    ClassBuilder cb(m, "PipelineRecord");
    cb.attr("__tablename__", py::str("pipeline"));
    py::object id = column(m, Integer, kw_primary(true));
    cb.attr("id", id);
    cb.attr("name", column(m, String));
    // SQLAlchemy's Enum column stores the enum member's name.
    cb.attr("type", column(m, SaEnum(m.attr("PipelineType"))));
    cb.attr("state", column(m, SaEnum(m.attr("PipelineState"))));
    py::dict created;
    created["default"] = m.attr("datetime").attr("datetime").attr("utcnow");
    cb.attr("created_date", column(m, DateTime, created));
    cb.attr("start_date", column(m, DateTime));
    cb.attr("last_modified_date", column(m, DateTime));
    py::dict project_default;
    // A row inserted without a project gets project id 1.
    project_default["default"] = 1;
    cb.attr("project_id", column_fk(m, Integer, fk(m, "project.id"), project_default));
    cb.attr("algorithm_class", column(m, String));
    cb.attr("project", relationship(m, "ProjectRecord", "data_pipelines"));
    // With passive_deletes, deleting a pipeline leaves its loader rows to the database's ON DELETE
    // CASCADE instead of loading them first.
    cb.attr("datasets", m.attr("relationship")("DatasetLoaderRecord", py::arg("back_populates") = "data_pipeline",
                                               py::arg("passive_deletes") = true));
    cb.attr("metrics", relationship(m, "MetricsRecord", "pipeline"));
    cb.attr("parent_id", column_fk(m, Integer, fk(m, "pipeline.id")));
    py::list remote_side;
    remote_side.append(id);
    // remote_side=[id] makes parent a many-to-one link through parent_id, while children lists the
    // rows that point here. The backref adds the parent attribute to this same class.
    cb.attr("children", m.attr("relationship")("PipelineRecord", py::arg("backref") = m.attr("backref")(
                                                                     "parent", py::arg("remote_side") = remote_side)));
    cb.method({.name = "__repr__", .params = SelfArgs::params(), .impl = text_form("<PipelineRecord ", "id", "type")});
    cb.property({.name = "is_complete",
                 .params = SelfArgs::params(),
                 .returns = m.attr("Boolean"),
                 .impl = [](Args& a) -> py::object {
                     // The result is true only when the state is PipelineState.COMPLETE.
                     return eq(a[SelfArgs::self].attr("state"), global("PipelineState").attr("COMPLETE"));
                 }});
    cb.class_method({.name = "to_db",
                     .doc = R"(Create a db record from a DataPipeline instance

:param pipeline: DataPipeline instance
:returns: A DataPipeline model for storing in the database.)",
                     .params = PipelineToDbArgs::params(m),
                     .impl = pipeline_to_db});
    cb.build(py::make_tuple(m.attr("Base")));
}

// ---------------------------------------------------------------- loader, metrics, bias parameters, dataset

VORN_SIGNATURE(LoaderToDbArgs, (cls), (session, .t(m.attr("Session"))),
               (dataset_loader, .t(py::str("vorn_core.DatasetLoader"))));

py::object loader_to_db(Args& a) {
    py::handle cls = a[LoaderToDbArgs::cls], session = a[LoaderToDbArgs::session];
    py::handle loader = a[LoaderToDbArgs::dataset_loader];
    // The loader's splits are stored as JSON in test_splits.
    py::object record = cls(py::arg("label") = loader.attr("label"), py::arg("test_splits") = loader.attr("splits"));
    session.attr("add")(record);
    // Every loader brings a bias-parameters record, linked back through dataloader.
    py::object params = global("BiasParamsRecord").attr("to_db")(session, loader.attr("bias_params"));
    params.attr("dataloader") = record;
    return record;
}

void define_loader(py::module_ m) {
    py::object Integer = m.attr("Integer");
    ClassBuilder cb(m, "DatasetLoaderRecord");
    cb.attr("__tablename__", py::str("datasetloader"));
    cb.attr("id", column(m, Integer, kw_primary(true)));
    cb.attr("label", column(m, m.attr("String")));
    cb.attr("test_splits", column(m, m.attr("JSON")));
    py::dict not_null;
    not_null["nullable"] = false;
    // With a non-null key and ON DELETE CASCADE, each loader row needs a pipeline and is removed
    // along with it.
    cb.attr("data_pipeline_id",
            column_fk(m, Integer, m.attr("ForeignKey")("pipeline.id", py::arg("ondelete") = "CASCADE"), not_null));
    cb.attr("data_pipeline", relationship(m, "PipelineRecord", "datasets"));
    cb.attr("bias_params", relationship(m, "BiasParamsRecord", "dataloader"));
    cb.class_method({.name = "to_db", .params = LoaderToDbArgs::params(m), .impl = loader_to_db});
    cb.method(
        {.name = "__repr__", .params = SelfArgs::params(), .impl = text_form("<DatasetLoaderRecord ", "id", "label")});
    cb.build(py::make_tuple(m.attr("Base")));
}

void define_metrics(py::module_ m) {
    py::object Integer = m.attr("Integer");
    ClassBuilder cb(m, "MetricsRecord");
    cb.attr("__tablename__", py::str("metrics"));
    cb.attr("id", column(m, Integer, kw_primary(true)));
    cb.attr("pipeline_id", column_fk(m, Integer, fk(m, "pipeline.id")));
    cb.attr("pipeline", relationship(m, "PipelineRecord", "metrics"));
    cb.attr("kind", column(m, m.attr("String")));
    cb.attr("result", column(m, m.attr("JSON")));
    cb.method({.name = "__repr__",
               .params = SelfArgs::params(),
               .returns = builtin("str"),
               .impl = text_form("<Metric: ", "kind", "result")});
    cb.build(py::make_tuple(m.attr("Base")));
}

VORN_SIGNATURE(BiasToDbArgs, (cls), (session, .t(m.attr("Session"))),
               (bias_params, .t(py::str("vorn_core.BiasParams"))));

py::object bias_params_to_db(Args& a) {
    py::handle cls = a[BiasToDbArgs::cls], session = a[BiasToDbArgs::session], params = a[BiasToDbArgs::bias_params];
    py::object str = builtin("str");
    py::object record =
        cls(py::arg("protected") = params.attr("protected"), py::arg("privileged") = params.attr("privileged"),
            py::arg("unprivileged") = params.attr("unprivileged"),
            py::arg("positive_outcome_label") = str(params.attr("positive_outcome_label")),
            py::arg("negative_outcome_label") = str(params.attr("negative_outcome_label")));
    session.attr("add")(record);
    return record;
}

void define_bias_params(py::module_ m) {
    py::object Integer = m.attr("Integer"), JSON = m.attr("JSON"), String = m.attr("String");
    ClassBuilder cb(m, "BiasParamsRecord");
    cb.attr("__tablename__", py::str("biasparams"));
    // Unlike the other tables' ids, this primary key is not given an extra index.
    cb.attr("id", column(m, Integer, kw_primary(false)));
    cb.attr("dataloader_id", column_fk(m, Integer, fk(m, "datasetloader.id")));
    cb.attr("dataloader", relationship(m, "DatasetLoaderRecord", "bias_params"));
    for (const char* name : {"protected", "privileged", "unprivileged"}) cb.attr(name, column(m, JSON));
    for (const char* name : {"positive_outcome_label", "negative_outcome_label"}) cb.attr(name, column(m, String));
    cb.class_method({.name = "to_db", .params = BiasToDbArgs::params(m), .impl = bias_params_to_db});
    cb.build(py::make_tuple(m.attr("Base")));
}

VORN_SIGNATURE(DatasetToDbArgs, (cls), (session), (dataset, .t(py::str("vorn_core.dataset.Dataset"))));

py::object dataset_to_db(Args& a) {
    // Every record made here is of kind INITIAL, and its loader_id is left unset.
    py::object record = a[DatasetToDbArgs::cls](py::arg("name") = a[DatasetToDbArgs::dataset].attr("name"),
                                                py::arg("kind") = global("DatasetKind").attr("INITIAL"));
    a[DatasetToDbArgs::session].attr("add")(record);
    return record;
}

void define_dataset(py::module_ m) {
    py::object Integer = m.attr("Integer");
    ClassBuilder cb(m, "DatasetRecord");
    cb.attr("__tablename__", py::str("datasetrecord"));
    cb.attr("id", column(m, Integer, kw_primary(false)));
    cb.attr("name", column(m, m.attr("String")));
    cb.attr("kind", column(m, m.attr("Enum")(m.attr("DatasetKind"))));
    cb.attr("loader_id", column_fk(m, Integer, fk(m, "datasetloader.id")));
    // This relationship has no back_populates, so DatasetLoaderRecord gets no attribute pointing
    // back here.
    cb.attr("loader", m.attr("relationship")("DatasetLoaderRecord"));
    cb.class_method({.name = "to_db", .params = DatasetToDbArgs::params(m), .impl = dataset_to_db});
    cb.build(py::make_tuple(m.attr("Base")));
}

// ---------------------------------------------------------------- module

void body(py::module_ m) {
    m.attr("__doc__") = py::str(
        R"(
Define database records within the library.

To distinguish these models from the matching data objects, the table object
names have the "Record" suffix. But the table name is normal.
)");
    m.attr("datetime") = import("datetime");
    m.attr("enum") = import("enum");
    m.attr("getpass") = import("getpass");
    import_names(m, "vorn_core.pipeline", {"PipelineState"});
    import_names(m, "pathlib", {"Path"});
    m.attr("sqlalchemy") = import("sqlalchemy");
    import_names(m, "sqlalchemy",
                 {"create_engine", "Column", "Integer", "String", "ForeignKey", "Enum", "DateTime", "JSON", "Boolean"});
    import_names(m, "sqlalchemy.exc", {"NoResultFound"});
    import_names(m, "sqlalchemy.orm", {"declarative_base"});
    import_names(m, "sqlalchemy.orm", {"backref", "sessionmaker", "relationship", "scoped_session", "Session"});
    // The migrate module imports this one back: it binds only the module object.
    m.attr("migrate") = import("vorn_core.db.migrate");
    import_names(m, "vorn_core.db.serializer", {"json_serializer"});

    // The path is four levels above this module's __file__. It is joined as text and the ".."
    // segments are not resolved.
    py::object db_path = m.attr("Path")(m.attr("__file__")).attr("__truediv__")("../../../../vorn.db");
    m.attr("DEFAULT_DB_PATH") = db_path;
    m.attr("_dsn") = py::str("sqlite:///").attr("__add__")(py::str(db_path));
    m.attr("_engine") = py::none();
    // Both are created on first use by get_engine and get_session, so set_dsn can still take
    // effect before then.
    m.attr("_Session") = py::none();

    def(m, {.name = "set_dsn",
            .doc = "Set the database connection parameters",
            .params = DsnArgs::params(m),
            .returns = py::none(),
            .impl = set_dsn});
    def(m, {.name = "get_engine", .returns = import("sqlalchemy.engine").attr("Engine"), .impl = get_engine});
    def(m, {.name = "get_session",
            .doc = R"(Get a valid db session

We don't create a connection until it's needed.
This gives tests a chance to change the database to use.)",
            .returns = m.attr("Session"),
            .impl = get_session});
    def(m, {.name = "close_session", .impl = close_session});

    // Every record class below is built on this Base. Its metadata is what migrate uses to create
    // the tables.
    m.attr("Base") = m.attr("declarative_base")();

    define_schema_version(m);
    define_user(m);
    define_project(m);
    // PipelineType and DatasetKind must exist before the classes whose Enum columns use them.
    // Relationships name their targets as strings, so User can refer to ProjectRecord before that
    // class is defined.
    make_enum(m, "PipelineType",
              {{"DATA", py::str("data")}, {"IDENTIFY", py::str("identify")}, {"REPAIR", py::str("repair")}});
    define_pipeline(m);
    define_loader(m);
    define_metrics(m);
    define_bias_params(m);
    py::object kind = make_enum(m, "DatasetKind", {{"INITIAL", py::str("initial")}, {"REPAIRED", py::str("repaired")}});
    kind.attr("__doc__") = py::str("The two kinds of dataset");
    define_dataset(m);
}

ModuleRegistrar reg("vorn_core.db.models", body);

}  // namespace
}  // namespace vorn
