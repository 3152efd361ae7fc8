"""The one error path as Python sees it: the class, the built-in type callers caught before, the
fields and exact text of each engine error site, argument parsing inside the same boundary, and
internal failures as InternalError."""

import errno
import io
import os
import pickle
import subprocess
import sys
import tarfile
import textwrap

import numpy as np
import pytest

import keelvault
import keelvault._native as native
from support import payloads, random_key

EDGE_TYPES = ". Valid: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports"
REFINEMENT = "unknown refinement mode 'PRF' (expected 'none', 'centered', 'prf', or 'whitened')"

NOT_FOUND, INVALID = native.NotFoundError, native.InvalidArgumentError

# (name, call on (engine, an existing pack id), class, the built-in type it was raised as before,
# exact text)
ENGINE_ERRORS = [
    ("delete_pack", lambda e, p: e.delete_pack(99), NOT_FOUND, RuntimeError, "pack not found: 99"),
    ("load_pack_by_id", lambda e, p: e.load_pack_by_id(99), NOT_FOUND, RuntimeError, "pack not found: 99"),
    ("add_pack_edge first", lambda e, p: e.add_pack_edge(99, p, 0), NOT_FOUND, RuntimeError, "pack not found: 99"),
    ("add_pack_edge second", lambda e, p: e.add_pack_edge(p, 98, 3), NOT_FOUND, RuntimeError, "pack not found: 98"),
    ("add_pack_link", lambda e, p: e.add_pack_link(p, 99), NOT_FOUND, RuntimeError, "pack not found: 99"),
    ("set_pack_text", lambda e, p: e.set_pack_text(99, "x"), NOT_FOUND, RuntimeError, "pack not found: 99"),
    ("set_pack_texts", lambda e, p: e.set_pack_texts([(p, "changed"), (97, "x")]), NOT_FOUND, RuntimeError,
     "pack not found: 97"),
    ("add_pack_edge type", lambda e, p: e.add_pack_edge(p, p, 4), INVALID, RuntimeError,
     "Invalid edge_type 4" + EDGE_TYPES),
    ("pack_links_by_type type", lambda e, p: e.pack_links_by_type(p, 7), INVALID, RuntimeError, "Invalid edge_type 7"),
    ("set_refinement_mode", lambda e, p: e.set_refinement_mode("PRF", alpha=0.5), INVALID, RuntimeError, REFINEMENT),
    ("compute_retrieval_key", lambda e, p: e.compute_retrieval_key([1], "first_token"), INVALID, ValueError,
     "invalid argument: unknown retrieval-key strategy: first_token (expected last_token | mean_pool | projected)"),
    ("add_pack_tokens twice", lambda e, p: [e.add_pack_tokens(p, "m", [1, 2]) for _ in range(2)], INVALID, ValueError,
     None),
]


@pytest.mark.parametrize("name,call,cls,old_type,text", ENGINE_ERRORS, ids=[c[0] for c in ENGINE_ERRORS])
def test_engine_error_sites_raise_their_class_and_text_and_change_nothing(engine, name, call, cls, old_type, text):
    rng = np.random.default_rng(3)
    engine.set_refinement_mode("centered")
    engine.load_embedding_table(np.ones((4, 2), dtype=np.float32))
    p = engine.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="first")
    cells = engine.cell_count()
    with pytest.raises(old_type) as e:
        call(engine, p)
    assert type(e.value) is cls and isinstance(e.value, keelvault.KeelvaultError)
    assert text is None or str(e.value) == text
    if cls is NOT_FOUND:
        assert (e.value.what, e.value.id) == ("pack", int(text.rsplit(" ", 1)[1]))
    assert engine.cell_count() == cells and engine.pack_count() == 1
    assert engine.pack_text(p) == "first"
    assert engine.pack_links(p) == []
    assert engine.refinement_mode() == "centered"


def _with(a, i, x):
    a = a.copy()
    a[i] = x
    return a


def _nan_key(rng):
    return _with(random_key(rng), 70, np.nan)


def _layers(x, layer=3):
    return [(0, np.ones(40, np.float32)), (layer, _with(np.ones(40, np.float32), 37, x))]


_TOKENS = np.ones((2, 16), np.float32)
_NOT_FINITE = " is not finite"
_Q4 = "value inf at index 37 of layer 3 is not finite, which a 4-bit group cannot hold"
_HALF = "value 70000 at index 37 of layer 3 is beyond half precision's range (65504)"


def _f16(e):
    e.set_value_precision("f16")
    return e


# Values the engine could not take as given, at every method that takes them: (name, call on
# (engine, an existing pack id, rng), the start of the message). Each is ValueError.
BAD_VALUES = [
    ("mem_write_pack key", lambda e, p, r: e.mem_write_pack(1, _nan_key(r), [], 1.0, text="t"),
     "argument 'retrieval_key': value nan at index 70" + _NOT_FINITE),
    ("mem_write_pack salience", lambda e, p, r: e.mem_write_pack(1, random_key(r), [], float("inf"), text="t"),
     "argument 'salience': inf" + _NOT_FINITE),
    ("mem_write_pack text", lambda e, p, r: e.mem_write_pack(1, random_key(r), [], 1.0, text="\udc00"),
     "argument 'text': 'utf-8' codec can't encode character '\\udc00'"),
    ("mem_write_pack q4", lambda e, p, r: e.mem_write_pack(1, random_key(r), _layers(np.inf), 1.0, text="t"), _Q4),
    ("mem_write_pack f16", lambda e, p, r: _f16(e).mem_write_pack(1, random_key(r), _layers(7e4), 1.0, text="t"),
     _HALF),
    ("mem_write_pack_tokens matrix",
     lambda e, p, r: e.mem_write_pack_tokens(1, _with(_TOKENS, (1, 2), -np.inf), [], 1.0, text="t"),
     "argument 'token_matrix': value -inf at row 1, column 2" + _NOT_FINITE),
    ("mem_write_pack_tokens empty", lambda e, p, r: e.mem_write_pack_tokens(1, _TOKENS[:0], [], 1.0, text="t"),
     "argument 'token_matrix': empty or malformed token matrix: n_tokens=0, dim=16, buffer_len=0"),
    ("mem_write_pack_tokens salience", lambda e, p, r: e.mem_write_pack_tokens(1, _TOKENS, [], float("nan")),
     "argument 'salience': nan" + _NOT_FINITE),
    ("mem_write_pack_tokens q4", lambda e, p, r: e.mem_write_pack_tokens(1, _TOKENS, _layers(np.nan), 1.0),
     "value nan at index 37 of layer 3 is not finite, which a 4-bit group"),
    ("mem_write_batch_packs key",
     lambda e, p, r: e.mem_write_batch_packs([(1, random_key(r), [], 1.0, "t"), (1, _nan_key(r), [], 1.0, None)]),
     "argument 'retrieval_key': value nan at index 70" + _NOT_FINITE),
    ("mem_write_batch_packs f16",
     lambda e, p, r: _f16(e).mem_write_batch_packs([(1, random_key(r), [], 1.0, "t"),
                                                   (1, random_key(r), _layers(-7e4), 1.0, None)]),
     "pack 1 of the batch: value -70000 at index 37 of layer 3 is beyond half precision's range"),
    ("auto_link key", lambda e, p, r: e.mem_write_pack_with_auto_link(1, _nan_key(r), [], 1.0, text="t"),
     "argument 'retrieval_key': value nan at index 70" + _NOT_FINITE),
    ("auto_link q4", lambda e, p, r: e.mem_write_pack_with_auto_link(1, random_key(r), _layers(np.inf), 1.0), _Q4),
    ("add_view_keys", lambda e, p, r: e.add_view_keys(p, [random_key(r), _nan_key(r)]),
     "argument 'view_keys': item 1: value nan at index 70" + _NOT_FINITE),
    ("mem_write key", lambda e, p, r: e.mem_write(1, 0, _nan_key(r), np.ones(4, np.float32), 1.0, None),
     "argument 'key': value nan at index 70" + _NOT_FINITE),
    ("mem_write value", lambda e, p, r: e.mem_write(1, 3, random_key(r), _layers(np.inf)[1][1], 1.0, None), _Q4),
    ("mem_write salience", lambda e, p, r: e.mem_write(1, 0, random_key(r), np.ones(4, np.float32), -np.inf, None),
     "argument 'salience': -inf" + _NOT_FINITE),
    ("mem_write_batch", lambda e, p, r: e.mem_write_batch([(1, 0, random_key(r), np.ones(4, np.float32), 1.0, None),
                                                          (1, 0, _nan_key(r), np.ones(4, np.float32), 1.0, None)]),
     "argument 'key': value nan at index 70" + _NOT_FINITE),
    ("set_pack_text", lambda e, p, r: e.set_pack_text(p, "\ud800"), "argument 'text': "),
    ("mem_read_pack", lambda e, p, r: e.mem_read_pack(_nan_key(r), 1),
     "argument 'query_key': value nan at index 70" + _NOT_FINITE),
    ("mem_read_pack confirmed", lambda e, p, r: e.mem_read_pack(_nan_key(r), 1, mode="confirmed", timeout_ms=10),
     "argument 'query_key': value nan at index 70" + _NOT_FINITE),
    ("find_packs", lambda e, p, r: e.find_packs(_nan_key(r), 1),
     "argument 'query_key': value nan at index 70" + _NOT_FINITE),
    ("mem_read_pack_batch", lambda e, p, r: e.mem_read_pack_batch([random_key(r), _nan_key(r)], 1, None),
     "argument 'queries': item 1: value nan at index 70" + _NOT_FINITE),
    ("mem_read_multi_layer", lambda e, p, r: e.mem_read_multi_layer([_nan_key(r)], 1),
     "argument 'query_keys': item 0: value nan at index 70" + _NOT_FINITE),
    ("trace_boost", lambda e, p, r: e.mem_read_pack_with_trace_boost(_nan_key(r), 1, None, 1.0),
     "argument 'query_key': value nan at index 70" + _NOT_FINITE),
    ("trace_boost_and_follow", lambda e, p, r: e.mem_read_pack_with_trace_boost_and_follow(_nan_key(r), 1, None, 1.0),
     "argument 'query_key': value nan at index 70" + _NOT_FINITE),
    ("mem_read", lambda e, p, r: e.mem_read(_with(np.ones(8, np.float32), 2, np.inf), 1, None),
     "argument 'query_key': value inf at index 2" + _NOT_FINITE),
    ("mem_read_tokens", lambda e, p, r: e.mem_read_tokens(_with(_TOKENS, (0, 5), np.nan), 1, None),
     "argument 'query_tokens': value nan at row 0, column 5" + _NOT_FINITE),
]


@pytest.mark.parametrize("name,call,text", BAD_VALUES, ids=[c[0] for c in BAD_VALUES])
def test_bad_values_are_value_errors_that_touch_nothing(engine, name, call, text):
    rng = np.random.default_rng(5)
    p = engine.mem_write_pack(1, random_key(rng), payloads(rng), 10.0, text="first")
    cells, offset = engine.cell_count(), engine.durable_offset()
    with pytest.raises(ValueError) as e:
        call(engine, p, rng)
    assert type(e.value) is native.BadValueError and not isinstance(e.value, RuntimeError)
    assert str(e.value).startswith(text)
    # The argument the binding refused, or where in a layer payload the engine found the value.
    if text.startswith("argument '"):
        assert e.value.argument == text.split("'")[1] and e.value.layer is None
    else:
        assert e.value.argument is None
        assert (e.value.layer, e.value.index) == (3, 37)
        assert e.value.reason == ("not finite" if "not finite" in text else "beyond half precision's range")
        assert f"value {e.value.value:g} at index 37 of layer 3 is " in str(e.value)
    assert (engine.cell_count(), engine.pack_count(), engine.durable_offset()) == (cells, 1, offset)
    assert engine.pack_text(p) == "first" and engine.view_count(p) == 0
    # No pack or cell id was taken: the next writes get the ones they would have had.
    assert engine.mem_write_pack(1, random_key(rng), [], 1.0) == p + 1
    assert engine.mem_write(1, 0, random_key(rng), np.ones(4, np.float32), 1.0, None) == cells + 1


# (class, the built-in types whose `except` clauses caught its errors before and still must, the
# ones that must not catch it)
CLASSES = [
    (native.NotFoundError, (KeyError, RuntimeError), (ValueError, OSError)),
    (native.StorageError, (OSError, RuntimeError), (ValueError, KeyError)),
    (native.DirectoryLockedError, (native.StorageError, OSError, RuntimeError), (ValueError,)),
    (native.CapacityError, (RuntimeError,), (OSError, ValueError)),
    (native.DiskFullError, (native.StorageError, native.CapacityError, OSError, RuntimeError), (ValueError,)),
    (native.BadValueError, (ValueError,), (RuntimeError,)),
    (native.InvalidArgumentError, (ValueError, RuntimeError), (OSError,)),
    (native.DimensionMismatchError, (native.InvalidArgumentError, ValueError, RuntimeError), ()),
    (native.EngineClosedError, (RuntimeError,), (ValueError, OSError)),
    (native.SnapshotError, (RuntimeError,), (ValueError, OSError)),
    (native.ReadTimeoutError, (TimeoutError, RuntimeError), (ValueError,)),
    (native.InternalError, (Exception,), (RuntimeError, ValueError)),
]


def test_every_class_is_exported_and_caught_by_the_clauses_that_caught_it_before():
    for cls, caught_by, not_caught_by in CLASSES:
        assert getattr(keelvault, cls.__name__) is cls and cls.__name__ in keelvault.__all__
        assert issubclass(cls, native.KeelvaultError)
        assert all(issubclass(cls, t) for t in caught_by), cls
        assert not any(issubclass(cls, t) for t in not_caught_by), cls
    # KeyError's own str() quotes its argument; the engine's message stays as it was.
    assert str(native.NotFoundError("pack not found: 3")) == "pack not found: 3"


def _tar_without_manifest(path):
    with tarfile.open(path, "w") as t:
        info = tarfile.TarInfo("hello.txt")
        info.size = 2
        t.addfile(info, io.BytesIO(b"hi"))
    return path


def test_engine_errors_carry_their_fields_and_keep_them_through_pickling(engine, engine_dir, tmp_path):
    rng = np.random.default_rng(11)
    p = engine.mem_write_pack(1, random_key(rng), payloads(rng), 10.0)

    def raised(call, cls):
        with pytest.raises(cls) as e:
            call()
        assert type(e.value) is cls
        return e.value

    locked = raised(lambda: native.Engine(engine_dir).mem_write_pack(1, random_key(rng), [], 1.0),
                    native.DirectoryLockedError)
    assert (locked.pid, locked.path, locked.errno, locked.io_kind) == (os.getpid(), engine_dir, errno.EWOULDBLOCK, "os")

    missing = raised(lambda: engine.snapshot(tmp_path / "no-such-dir" / "s.tar"), native.StorageError)
    assert missing.errno == errno.ENOENT and os.path.dirname(missing.path) == str(tmp_path / "no-such-dir")
    assert str(missing).startswith("storage I/O error: " + missing.path + ": ")

    other = native.Engine(str(tmp_path / "other"))
    other.mem_write_pack(1, random_key(rng, dim=8), [], 1.0)
    dim = raised(lambda: other.import_pack(engine.export_pack(p)), native.DimensionMismatchError)
    assert (dim.expected, dim.got, dim.context) == (8, 16, "imported pack key")

    raised(lambda: native.Engine.restore_from(_tar_without_manifest(tmp_path / "x.tar"), tmp_path / "r"),
           native.SnapshotError)
    budget = native.Engine(str(tmp_path / "budget"))
    budget.set_max_bytes(200_000)
    raised(lambda: budget.mem_write_pack(1, random_key(rng), [(0, np.ones(500_000, np.float32))], 1.0),
           native.CapacityError)
    assert budget.pack_count() == 0

    buffered = native.Engine.open_with_write_buffer(str(tmp_path / "buffered"), 100, 60_000)
    buffered.mem_write_pack(1, random_key(rng), [], 1.0)
    timeout = raised(lambda: buffered.mem_read_pack(random_key(rng), 1, mode="confirmed", timeout_ms=1),
                     native.ReadTimeoutError)
    assert timeout.timeout_ms == 1 and str(timeout).endswith("within 1 ms")

    for e in (other, budget, buffered):
        e.close()
    closed = raised(lambda: other.pack_count(), native.EngineClosedError)
    assert closed.path == str(tmp_path / "other")

    not_found = raised(lambda: engine.load_pack_by_id(p + 50), native.NotFoundError)
    for err in (not_found, locked, dim, closed, timeout):
        back = pickle.loads(pickle.dumps(err))
        assert type(back) is type(err) and str(back) == str(err) and vars(back) == vars(err)
    assert pickle.loads(pickle.dumps(locked)).errno == errno.EWOULDBLOCK


def test_a_second_maintenance_worker_is_refused_while_the_first_runs(engine):
    engine.start_maintenance()
    try:
        with pytest.raises(RuntimeError) as e:
            engine.start_maintenance(sweep_interval_secs=1.0)
        assert str(e.value) == "maintenance already running"
        # The refusal comes before the arguments are looked at.
        with pytest.raises(RuntimeError, match="^maintenance already running$"):
            engine.start_maintenance(sweep_interval_secs=-1.0)
        assert engine.is_maintenance_running()
    finally:
        engine.stop_maintenance()
    engine.start_maintenance()
    engine.stop_maintenance()


def _repo(tmp_path):
    return native.CheckpointRepository(str(tmp_path / "repo"))


# Calls whose argument parsing moved inside the boundary: a missing or unexpected argument is
# still the interpreter's TypeError, and nothing else happens.
PARSE_ERRORS = [
    ("Engine", lambda e, tmp: native.Engine()),
    ("Engine keyword", lambda e, tmp: native.Engine(str(tmp / "x"), segments=1)),
    ("snapshot", lambda e, tmp: e.snapshot()),
    ("restore_from", lambda e, tmp: native.Engine.restore_from(str(tmp / "a.tar"))),
    ("schedule_evict_draft", lambda e, tmp: e.schedule_evict_draft(1.0, 1)),
    ("cancel_scheduled", lambda e, tmp: e.cancel_scheduled()),
    ("start_maintenance", lambda e, tmp: e.start_maintenance(interval=1.0)),
    ("CheckpointRepository", lambda e, tmp: native.CheckpointRepository()),
    ("save", lambda e, tmp: _repo(tmp).save(e)),
    ("list", lambda e, tmp: _repo(tmp).list("a", "b")),
    ("latest", lambda e, tmp: _repo(tmp).latest()),
    ("restore_latest", lambda e, tmp: _repo(tmp).restore_latest("a")),
    ("find_chunk_boundary", lambda e, tmp: native.find_chunk_boundary("text", 2)),
    ("flat_to_paged", lambda e, tmp: native.flat_to_paged(np.zeros(4, dtype=np.float32), 1, 1)),
    ("paged_to_flat", lambda e, tmp: native.paged_to_flat(np.zeros(4, dtype=np.float32))),
    ("flat_to_paged_torch", lambda e, tmp: native.flat_to_paged_torch(None, 1, 1)),
]


@pytest.mark.parametrize("name,call", PARSE_ERRORS, ids=[c[0] for c in PARSE_ERRORS])
def test_argument_parsing_fails_with_type_error_inside_the_boundary(engine, tmp_path, name, call):
    with pytest.raises(TypeError):
        call(engine, tmp_path)
    assert not engine.is_maintenance_running()
    assert engine.list_scheduled() == []
    assert sorted(os.listdir(tmp_path)) == ["engine"]


# A child interpreter whose address space is capped just above its size: the maintenance
# thread's stack cannot be mapped, so the system refuses the thread.
SPAWN_FAILURE = textwrap.dedent("""
    import resource, sys
    import keelvault._native as native
    engine = native.Engine(sys.argv[1])
    with open("/proc/self/status") as f:
        vm_kib = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
    cap = (vm_kib + 3 * 1024) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    try:
        engine.start_maintenance()
    except BaseException as e:
        kind = "Exception" if isinstance(e, native.KeelvaultError) else "BaseException"
        print(type(e).__module__ + "." + type(e).__name__, kind, str(e), sep="|")
    else:
        print("started")
""")


def test_a_thread_the_system_refuses_is_an_internal_error(engine_dir):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", SPAWN_FAILURE, engine_dir], capture_output=True, text=True,
                         env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    name, kind, text = out.stdout.strip().split("|", 2)
    assert (name, kind) == ("keelvault._native.InternalError", "Exception")
    assert text.startswith("failed to spawn maintenance thread. ")
