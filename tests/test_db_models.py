"""Database schema, connection state, migration and record operations, on an
SQLite file and on PostgreSQL."""
import getpass
import os
import pathlib
import threading
import types

import numpy as np
import pytest
import sqlalchemy as sa

import vorn_core
from vorn_core import BiasParams
from vorn_core.db import migrate, models
from vorn_core.db.models import (
    BiasParamsRecord,
    DatasetKind,
    DatasetLoaderRecord,
    DatasetRecord,
    MetricsRecord,
    PipelineRecord,
    PipelineType,
    ProjectRecord,
    SchemaVersion,
    User,
)
from vorn_core.pipeline import Pipeline, PipelineState

COLUMNS = {
    "schema_version": ["version"],
    "user": ["id", "username", "password", "full_name", "is_active", "roles"],
    "project": ["id", "name", "owner_id", "created_date", "end_date"],
    "pipeline": ["id", "name", "type", "state", "created_date", "start_date", "last_modified_date", "project_id",
                 "algorithm_class", "parent_id"],
    "datasetloader": ["id", "label", "test_splits", "data_pipeline_id"],
    "metrics": ["id", "pipeline_id", "kind", "result"],
    "biasparams": ["id", "dataloader_id", "protected", "privileged", "unprivileged", "positive_outcome_label",
                   "negative_outcome_label"],
    "datasetrecord": ["id", "name", "kind", "loader_id"],
}


def raw(session, column):
    """Stored values of a column as the database holds them, not as the ORM reads them."""
    text = sa.cast(column, sa.String)
    return [v for (v,) in session.execute(sa.select(text).order_by(text))]


def count(session, cls):
    return session.query(cls).count()


def fake_pipeline(name="p", loader=None, **attrs):
    p = Pipeline(name, steps=[])
    if loader is not None:
        p.dataset_loader = loader
    for k, v in attrs.items():
        setattr(p, k, v)
    return p


def loader(splits=(0.6, 0.2, 0.2), **bias):
    params = dict(protected="sex", privileged="male", unprivileged="female", positive_outcome_label=1,
                  negative_outcome_label=0)
    params.update(bias)
    return types.SimpleNamespace(label="class", splits=list(splits), bias_params=BiasParams(**params))


# ---------------------------------------------------------------- schema


def test_module_layout():
    assert models.__doc__ == (
        "\nDefine database records within the library.\n\n"
        "To distinguish these models from the matching data objects, the table object\n"
        'names have the "Record" suffix. But the table name is normal.\n'
    )
    assert models.migrate is migrate and migrate.models is models
    assert models.Enum is sa.Enum and models.PipelineState is PipelineState
    assert models.declarative_base is sa.orm.declarative_base
    assert list(models.Base.metadata.tables) == list(COLUMNS)
    assert [e.name for e in PipelineType] == ["DATA", "IDENTIFY", "REPAIR"]
    assert [e.value for e in PipelineType] == ["data", "identify", "repair"]
    assert [(e.name, e.value) for e in DatasetKind] == [("INITIAL", "initial"), ("REPAIRED", "repaired")]
    assert DatasetKind.__doc__ == "The two kinds of dataset"
    assert ProjectRecord.__doc__ == "An Vorn Project" and ProjectRecord.DEFAULT_NAME == "Default Project"
    assert PipelineRecord.__module__ == "vorn_core.db.models" and issubclass(PipelineRecord, models.Base)
    assert migrate.LATEST_SCHEMA_VERSION == 1


def test_default_location_is_beside_the_package_and_untouched_at_import(fresh_python):
    code = (
        "import pathlib, vorn_core\n"
        "from vorn_core.db import models\n"
        "f = models.__file__\n"
        "assert f.startswith(str(pathlib.Path(vorn_core.__file__).parent) + '/db/models')\n"
        "assert models.DEFAULT_DB_PATH == pathlib.Path(f) / '../../../../vorn.db'\n"
        "assert models._dsn == 'sqlite:///' + str(models.DEFAULT_DB_PATH)\n"
        "assert models._engine is None and models._Session is None\n"
        "print(models.DEFAULT_DB_PATH)\n"
    )
    path = fresh_python(code).strip()
    assert pathlib.Path(path).parts[-5:-1] == ("..", "..", "..", "..")
    # read lexically: vorn.db in the folder above the one holding the package
    package_dir = pathlib.Path(vorn_core.__file__).parent
    assert pathlib.Path(os.path.normpath(path)) == package_dir.parent.parent / "vorn.db"


def test_new_database_tables_columns_and_indices(db):
    models.get_session()
    inspector = sa.inspect(models.get_engine())
    assert sorted(inspector.get_table_names()) == sorted(COLUMNS)
    indexed = set()
    for table, columns in COLUMNS.items():
        assert [c["name"] for c in inspector.get_columns(table)] == columns
        for index in inspector.get_indexes(table):
            indexed.add((table, tuple(index["column_names"])))
    assert indexed == {("user", ("id",)), ("project", ("id",)), ("project", ("created_date",)),
                       ("project", ("end_date",)), ("pipeline", ("id",)), ("datasetloader", ("id",)),
                       ("metrics", ("id",))}
    loader_fk = inspector.get_foreign_keys("datasetloader")[0]
    assert loader_fk["options"].get("ondelete") == "CASCADE"


def test_stored_forms_and_defaults(db):
    session = models.get_session()
    project = session.query(ProjectRecord).one()
    with_project = PipelineRecord(name="a", type=PipelineType.IDENTIFY, state=PipelineState.IDLE, project=project)
    bare = PipelineRecord(name="b", type=PipelineType.REPAIR, state=PipelineState.COMPLETE)
    nan_row = MetricsRecord(kind="computed", result={"accuracy": float("nan")}, pipeline=bare)
    session.add_all([with_project, bare, nan_row])
    session.commit()
    assert raw(session, PipelineRecord.type) == ["IDENTIFY", "REPAIR"]
    assert raw(session, PipelineRecord.state) == ["COMPLETE", "IDLE"]
    assert session.get(PipelineRecord, with_project.id).type is PipelineType.IDENTIFY
    assert (with_project.project_id, bare.project_id) == (project.id, 1)
    assert bare.created_date is not None and bare.created_date.tzinfo is None
    assert (bare.start_date, bare.last_modified_date, project.end_date) == (None, None, None)
    session.expire_all()
    assert session.get(MetricsRecord, nan_row.id).result == {"accuracy": "nan"}
    assert raw(session, MetricsRecord.result) == ['{"accuracy": "nan"}']


def test_user_defaults_and_server_default(db):
    session = models.get_session()
    session.add_all([User(username="ann"), User(username="ann")])  # names are not unique
    session.commit()
    ann = session.query(User).filter_by(username="ann").first()
    assert (ann.is_active, ann.password, ann.full_name, ann.roles) == (True, None, None, None)
    # a row written without the ORM's default gets the server's
    reflected = sa.Table("user", sa.MetaData(), autoload_with=models.get_engine())
    session.execute(reflected.insert().values(username="plain"))
    session.commit()
    stored = session.execute(
        sa.select(sa.cast(reflected.c.is_active, sa.String)).where(reflected.c.username == "plain")
    ).scalar_one()
    assert stored == "true"


def test_loader_needs_a_pipeline_and_parent_links_both_ways(db):
    session = models.get_session()
    session.add(DatasetLoaderRecord(label="x"))
    with pytest.raises(sa.exc.IntegrityError):
        session.commit()
    session.rollback()
    parent, child = PipelineRecord(name="parent"), PipelineRecord(name="child")
    child.parent = parent
    session.add(child)
    session.commit()
    assert child.parent_id == parent.id and parent.children == [child]


# ---------------------------------------------------------------- connection and migration


def test_first_session_migrates(db):
    session = models.get_session()
    assert models._engine is not None and models._Session is not None
    assert [v.version for v in session.query(SchemaVersion)] == [1]
    user = session.query(User).one()
    assert (user.username, user.is_active, user.full_name, user.roles) == (getpass.getuser(), True, None, None)
    project = session.query(ProjectRecord).one()
    assert (project.name, project.owner) == ("Default Project", user)
    assert session is models.get_session()
    other = []
    t = threading.Thread(target=lambda: other.append(models.get_session()))
    t.start()
    t.join()
    assert other[0] is not session and other[0].bind is session.bind


def test_second_process_writes_nothing_and_schema_row_alone_is_kept(db, monkeypatch):
    engine = models.get_engine()
    maker = sa.orm.sessionmaker(bind=engine)
    models.Base.metadata.create_all(bind=engine)
    with maker() as s:
        s.add(SchemaVersion(version=1))
        s.commit()
    models.get_session()
    with maker() as s:
        assert (count(s, User), count(s, ProjectRecord)) == (0, 0)
    # a later process on the same database: nothing is written
    monkeypatch.setattr(models, "_engine", None)
    monkeypatch.setattr(models, "_Session", None)
    models.get_session()
    with maker() as s:
        assert (count(s, SchemaVersion), count(s, User), count(s, ProjectRecord)) == (1, 0, 0)
        # the user and project come with the first stored pipeline
        PipelineRecord.to_db(s, fake_pipeline(), PipelineType.DATA)
        s.commit()
        assert (count(s, User), count(s, ProjectRecord), count(s, PipelineRecord)) == (1, 1, 1)


def test_set_dsn_before_and_after_the_engine(db, tmp_path):
    other = f"sqlite:///{tmp_path}/other.db"
    engine = models.get_engine()
    assert sa.inspect(engine).get_table_names() == []  # no tables before the first session
    assert models.set_dsn(other) is None and models._dsn == other
    assert models.get_engine() is engine
    models.get_session()
    assert not (tmp_path / "other.db").exists()
    assert "schema_version" in sa.inspect(engine).get_table_names()


@pytest.mark.parametrize(
    "dsn, connect_args",
    [
        ("sqlite://", {"check_same_thread": False}),
        ("sqlite:////tmp/x.db", {"check_same_thread": False}),
        ("sqlite+pysqlite:///:memory:", None),
        ("postgresql://u@h/db", None),
    ],
)
def test_engine_arguments(monkeypatch, dsn, connect_args):
    calls = []
    monkeypatch.setattr(models, "create_engine", lambda *a, **kw: calls.append((a, kw)) or "engine")
    monkeypatch.setattr(models, "_engine", None)
    monkeypatch.setattr(models, "_dsn", dsn)
    assert models.get_engine() == "engine" and models.get_engine() == "engine"
    (args, kw), = calls
    assert args == (dsn,) and kw.pop("json_serializer") is models.json_serializer
    assert kw == ({} if connect_args is None else {"connect_args": connect_args})


def test_failed_migration_is_tried_again(sqlite_db, monkeypatch):
    real = migrate.migrate
    calls = []

    def flaky(engine, Session):
        calls.append(engine)
        if len(calls) == 1:
            raise RuntimeError("disk trouble")
        return real(engine, Session)

    monkeypatch.setattr(migrate, "migrate", flaky)
    with pytest.raises(RuntimeError, match="disk trouble"):
        models.get_session()
    assert models._Session is None and models._engine is not None
    session = models.get_session()
    assert len(calls) == 2 and count(session, SchemaVersion) == 1


def test_migration_clash_with_another_process_is_retried(sqlite_db, monkeypatch):
    real = migrate.migrate
    calls = []

    def clash(engine, Session):
        calls.append(1)
        if len(calls) < 3:
            raise sa.exc.OperationalError("CREATE TABLE", {}, Exception("table user already exists"))
        return real(engine, Session)

    monkeypatch.setattr(migrate, "migrate", clash)
    assert count(models.get_session(), User) == 1 and len(calls) == 3


@pytest.mark.parametrize("default", [True, False], ids=["default", "chosen"])
def test_unwritable_database_is_named_and_not_published(tmp_path, monkeypatch, default):
    (tmp_path / "file").write_text("")
    path = tmp_path / "file" / ".." / "file" / "vorn.db"  # under a regular file: root cannot create it either
    if default:
        monkeypatch.setattr(models, "DEFAULT_DB_PATH", path)
    monkeypatch.setattr(models, "_dsn", f"sqlite:///{path}")
    monkeypatch.setattr(models, "_engine", None)
    monkeypatch.setattr(models, "_Session", None)
    with pytest.raises(sa.exc.OperationalError, match="unable to open database file") as info:
        models.get_session()
    which = "The default database file" if default else "The database file"
    beside = " (beside the installed package)" if default else ""
    assert info.value.__notes__ == [
        f"{which} {tmp_path}/file/vorn.db{beside} cannot be opened or created: its folder must exist and be "
        "writable. Choose another database with vorn_core.db.models.set_dsn before the first pipeline, e.g. "
        'set_dsn("sqlite:////path/to/vorn.db").']
    assert models._Session is None
    models._engine.dispose()


def test_close_session(db):
    session = models.get_session()
    user = session.query(User).one()
    assert models.close_session() is None
    assert user not in session
    assert models.get_session() is session and count(session, User) == 1


def test_functions_before_the_first_session(monkeypatch):
    monkeypatch.setattr(models, "_Session", None)
    with pytest.raises(AttributeError):
        models.close_session()
    with pytest.raises(TypeError):
        User.lookup("x")
    with pytest.raises(TypeError):
        User.identify(1)


# ---------------------------------------------------------------- record operations


def test_current_user_and_default_project_are_found_or_created(db, monkeypatch):
    session = models.get_session()
    me = session.query(User).one()
    assert User.get_current_user(session) is me
    assert ProjectRecord.get_default_project(session).owner is me
    monkeypatch.setattr(getpass, "getuser", lambda: "someone-else")
    other = ProjectRecord.get_default_project(session)
    assert other.owner.username == "someone-else" and other.owner is not me
    assert (count(session, User), count(session, ProjectRecord)) == (2, 2)
    assert ProjectRecord.get_default_project(session) is other


def test_duplicates_from_earlier_versions_take_the_oldest_row(db):
    session = models.get_session()
    me = session.query(User).one()
    first = session.query(ProjectRecord).one()
    twin = User(username=me.username)
    session.add_all([twin, ProjectRecord(name="Default Project", owner=me),
                     ProjectRecord(name="Default Project", owner=twin)])
    session.commit()
    assert User.get_current_user(session) is me
    assert ProjectRecord.get_default_project(session) is first
    record = PipelineRecord.to_db(session, fake_pipeline(), PipelineType.DATA)
    session.commit()
    assert record.project is first


def test_pipeline_to_db_builds_pending_records(db):
    session = models.get_session()
    with_loader = PipelineRecord.to_db(session, fake_pipeline("d", loader()), PipelineType.DATA)
    assert with_loader.id is None and repr(with_loader) == "<PipelineRecord None PipelineType.DATA>"
    loader_record, = with_loader.datasets
    params, = loader_record.bias_params
    assert set(session.new) == {with_loader, loader_record, params}
    plain = PipelineRecord.to_db(session, fake_pipeline("i", state=PipelineState.FAILED), PipelineType.IDENTIFY)
    assert plain.datasets == [] and plain.state is PipelineState.FAILED and plain.type is PipelineType.IDENTIFY
    with sa.orm.Session(models.get_engine()) as other:
        assert count(other, PipelineRecord) == 0  # nothing committed
    session.rollback()
    # an attribute named dataset_loader counts even when it holds None
    with pytest.raises(AttributeError):
        PipelineRecord.to_db(session, fake_pipeline("n", dataset_loader=None), PipelineType.DATA)
    session.rollback()


def test_loader_and_bias_parameter_values(db):
    session = models.get_session()
    record = PipelineRecord.to_db(
        session,
        fake_pipeline("d", loader(splits=(np.float64(0.5), 0.25, 0.25), privileged=np.int64(1), unprivileged=0,
                                  positive_outcome_label=np.int64(1), negative_outcome_label="no")),
        PipelineType.DATA)
    session.commit()
    session.expire_all()
    loader_record, = session.get(PipelineRecord, record.id).datasets
    params, = loader_record.bias_params
    assert (loader_record.label, loader_record.test_splits) == ("class", [0.5, 0.25, 0.25])
    assert (params.protected, params.privileged, params.unprivileged) == ("sex", 1, 0)
    assert (params.positive_outcome_label, params.negative_outcome_label) == ("1", "no")
    assert raw(session, BiasParamsRecord.privileged) == ["1"]
    assert repr(loader_record) == f"<DatasetLoaderRecord {loader_record.id} class>"


def test_lookups_texts_and_properties(db):
    session = models.get_session()
    me = session.query(User).one()
    assert User.lookup(me.username) is me and User.lookup("nobody") is None
    assert User.identify(me.id) is me and User.identify(10**6) is None
    assert me.identity == me.id
    assert repr(me) == f'<User [{me.id}] {me.username} "None">'
    assert me.__json__() == ("id", "username", "full_name", "is_active", "roles")
    assert ProjectRecord.__json__(None) == ("id", "name", "owner_id", "created_date", "end_date", "owner")
    for roles, names in [("a,b", ["a", "b"]), (None, []), ("", [""]), ("a , b", ["a ", " b"])]:
        me.roles = roles
        assert me.rolenames == names
    for state in (PipelineState.IDLE, PipelineState.RUNNING, PipelineState.FAILED, None):
        assert not PipelineRecord(state=state).is_complete
    assert PipelineRecord(state=PipelineState.COMPLETE).is_complete
    row = MetricsRecord(kind="diff", result={"accuracy": 0.5})
    assert repr(row) == "<Metric: diff {'accuracy': 0.5}>"
    dataset = DatasetRecord.to_db(session, types.SimpleNamespace(name="initial"))
    assert (dataset.name, dataset.kind, dataset in session.new) == ("initial", DatasetKind.INITIAL, True)
    session.rollback()


def test_session_methods_are_module_names_read_at_call_time(db, monkeypatch):
    seen = []
    real = models.sessionmaker
    monkeypatch.setattr(models, "sessionmaker", lambda **kw: seen.append(kw) or real(**kw))
    models.get_session()
    assert list(seen[0]) == ["bind"] and seen[0]["bind"] is models._engine
    assert models._Session().query(SchemaVersion).one().version == 1
