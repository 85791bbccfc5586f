import copy
import pickle

import pytest

from vorn_core import Pipeline, Store


class Named:
    def __init__(self, name):
        self.name = name


def test_new_store_is_empty_and_true():
    s = Store()
    with pytest.raises(AttributeError) as err:
        s.missing
    assert err.value.args == ("missing",)
    assert bool(s) is True
    s.set_default("items", [])
    assert s.items == []


def test_set_default_keeps_existing_and_parent_values():
    parent = Store()
    parent.items = [1]
    child = Store(parent_store=parent)
    child.set_default("items", [])
    assert child.items is parent.items
    assert "items" not in child._db
    parent.set_default("items", [2])
    assert parent.items == [1]


def test_set_default_lets_other_errors_through():
    class Exploding:
        def __bool__(self):
            return True

        def __getattr__(self, name):
            raise RuntimeError("boom")

    s = Store(parent_store=Exploding())
    with pytest.raises(RuntimeError):
        s.set_default("x", 1)


def test_child_shadows_and_delete_falls_back_to_parent():
    parent = Store()
    parent.value = "parent"
    child = Store(parent_store=parent)
    child.value = "child"
    assert (child.value, parent.value) == ("child", "parent")
    del child.value
    assert child.value == "parent"
    with pytest.raises(AttributeError) as err:
        del child.value
    assert err.value.args == ("value",)
    assert parent.value == "parent"


def test_pipeline_name_binding():
    s = Store()
    assert s._pipeline_name is None
    s.set_pipeline(Named("DeMo"))
    assert s._pipeline_name == "demo"
    assert s.demo is s
    with pytest.raises(AttributeError):
        s.DeMo
    grandchild = Store(parent_store=Store(parent_store=s))
    assert grandchild.demo is s


def test_stored_field_wins_over_pipeline_name():
    # a pipeline named like a field it stores ("Model") must still read the field
    parent = Store()
    parent.dataset = "data"
    s = Store(parent_store=parent)
    s.model = "fitted"
    s.set_pipeline(Named("Model"))
    assert s.model == "fitted"
    s.set_pipeline(Named("Dataset"))
    assert s.dataset == "data"
    assert s.set_default("dataset", None) is None and s._db == {"model": "fitted"}
    del s.model
    s.set_pipeline(Named("Model"))
    assert s.model is s is Store(parent_store=s).model
    parent.set_pipeline(Named("Dataset"))
    assert Store(parent_store=parent).dataset == "data"


def test_assigning_slot_names_stores_fields():
    parent = Store()
    s = Store(parent_store=parent)
    s._parent_store = "x"
    s._db = "y"
    assert isinstance(s._db, dict) and s._db == {"_parent_store": "x", "_db": "y"}
    assert object.__getattribute__(s, "_parent_store") is parent
    s.set_default = 5
    assert callable(s.set_default)


@pytest.mark.parametrize("parent", [None, [], {}])
def test_falsy_parent_is_no_parent(parent):
    with pytest.raises(AttributeError):
        Store(parent_store=parent).anything


def test_empty_parent_store_still_counts():
    parent = Store()
    child = Store(parent_store=parent)
    parent.late = 1
    assert child.late == 1


def test_list_through_chain_is_shared():
    root = Store()
    root.results = []
    Store(parent_store=Store(parent_store=root)).results.append(1)
    assert root.results == [1]


@pytest.mark.parametrize("clone", [copy.copy, copy.deepcopy, lambda s: pickle.loads(pickle.dumps(s))])
def test_copy_and_pickle(clone):
    parent = Store()
    parent.shared = [1, 2]
    s = Store(parent_store=parent)
    s.own = {"a": 1}
    s.set_pipeline(Named("P"))
    c = clone(s)
    assert c.own == {"a": 1} and c.shared == [1, 2]
    assert c.p is c
    with pytest.raises(AttributeError):
        c.nothing


def test_shallow_copy_has_its_own_fields():
    s = Store()
    s.items = [1]
    c = copy.copy(s)
    c.other = 2
    del c.items
    assert s._db == {"items": [1]} and c._db == {"other": 2}
    assert copy.copy(c)._db is not c._db


@pytest.mark.parametrize("state", [None, 5, "abc", (), ({}, None), ([], None, None), ({}, None, None, None)])
def test_setstate_refuses_malformed_state(state):
    s = Store()
    with pytest.raises(TypeError, match="Store state must be a tuple"):
        s.__setstate__(state)


def test_parent_loops_and_long_chains_raise_recursion_error(fresh_python):
    # in a fresh interpreter: before the guard these overflowed the C stack
    code = """
import pickle
from vorn_core import Store

def recursion_error(read):
    try:
        read()
    except RecursionError:
        return True
    return False

looped = Store()
Store.__init__(looped, looped)
crafted = Store()
crafted.__setstate__(({}, crafted, None))
pair = Store()
other = Store(pair)
pair.__setstate__(({}, other, None))
chain = Store()
chain.deep = 1
for _ in range(40000):
    chain = Store(chain)
print([recursion_error(lambda s=s: s.anything) for s in (looped, crafted, pair)],
      recursion_error(lambda: chain.deep), recursion_error(lambda: chain.set_default("x", 1)))
short = Store()
short.x = 1
for _ in range(50):
    short = Store(short)
print(short.x)
"""
    assert fresh_python(code).split("\n")[:2] == ["[True, True, True] True True", "1"]


def test_store_without_constructor_does_not_recurse():
    s = Store.__new__(Store)
    with pytest.raises(AttributeError):
        s.anything


class Name(str):
    """A field name whose equality is Python code."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return str.__eq__(self, other)


class Unequal(Name):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise ValueError("no equality")


def half_built(**slots):
    s = Store.__new__(Store)
    for name, value in slots.items():
        object.__setattr__(s, name, value)
    return s


@pytest.mark.parametrize("store, named", [
    pytest.param(lambda: Store(Store()), False, id="child"),
    pytest.param(lambda: (s := Store(Store())).set_pipeline(Named("P")) or s, True, id="named child"),
    pytest.param(lambda: half_built(_parent_store=Store()), False, id="half built with a parent"),
    pytest.param(lambda: half_built(_parent_store=Store(), _pipeline_name="p"), True, id="half built, named"),
])
@pytest.mark.parametrize("name", ["missing", Name("missing")], ids=["str", "str subclass"])
def test_a_miss_through_the_parent_is_the_plain_attribute_error(store, named, name):
    # the name was compared while the parent's error was still set (SystemError), or the
    # half-built store's own slot read cleared it (SystemError: NULL without an error)
    s = store()
    with pytest.raises(AttributeError) as err:
        getattr(s, name)
    assert err.value.args == ("missing",)
    assert getattr(s, name, 0) == 0 and not hasattr(s, name)
    assert getattr(s, Name("p"), None) is (s if named else None)


def test_a_name_comparison_that_raises_names_the_miss_as_its_context():
    s = Store(Store())
    s.set_pipeline(Named("P"))
    name = Unequal("missing")
    with pytest.raises(ValueError, match="no equality") as err:
        getattr(s, name)
    miss = err.value.__context__
    assert type(miss) is AttributeError and miss.args[0] is name


def test_pipelines_holding_stores_pickle():
    p = Pipeline("keep", steps=[])
    p.store.data = [1]
    q = pickle.loads(pickle.dumps(p))
    assert q.store.data == [1] and q.store.keep is q.store


def test_docstrings():
    import inspect

    assert inspect.getdoc(Store) == "A very basic store implementation\n\nPresently an in-memory store."
    assert Store.__delattr__.__doc__.splitlines()[-1] == ">>> del s.data"
    assert inspect.signature(Store.__getattr__).parameters["name"].annotation is str
