"""Bytes from outside (file contents, archive member names, directory names) that are not UTF-8
reach Python inside the engine's RuntimeError, escaped as \\xNN, never as a decoding error."""

import io
import os
import tarfile

import pytest

import keelvault._native as native


def tar_bytes(members):
    """A GNU tar archive of (raw name bytes, data) members, names kept byte for byte."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT, encoding="utf-8",
                      errors="surrogateescape") as tar:
        for name, data in members:
            info = tarfile.TarInfo(name.decode("utf-8", "surrogateescape"))
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


GOOD_MANIFEST = b'{"magic": "kvl!", "format_version": 1}'


def restore(members):
    def run(tmp_path):
        archive = tmp_path / "in.tar"
        archive.write_bytes(tar_bytes(members))
        native.Engine.restore_from(str(archive), str(tmp_path / "target"))
    return run


def open_with_schedule(content):
    def run(tmp_path):
        native.Engine(str(tmp_path / "e"))  # lays out the directory
        (tmp_path / "e" / "scheduled_actions.json").write_bytes(content)
        native.Engine(str(tmp_path / "e"))
    return run


def list_checkpoints(label_dir, archive=None):
    def run(tmp_path):
        root = tmp_path / "ckpt"
        os.makedirs(os.path.join(os.fsencode(root), label_dir))
        if archive is not None:
            with open(os.path.join(os.fsencode(root), label_dir, b"0001.tar"), "wb") as f:
                f.write(archive)
        native.CheckpointRepository(str(root)).list()
    return run


CASES = {
    "schedule: byte inside a string": (
        open_with_schedule(b'{"next_id": 1, "entries": [], "\xff\xfe": 1}'),
        "snapshot integrity check failed: scheduled_actions.json parse error: ", r"\xff"),
    "schedule: byte in place of a value": (
        open_with_schedule(b'{"next_id": \xc3\x28}'),
        "snapshot integrity check failed: scheduled_actions.json parse error: ", r"\xc3"),
    "manifest: byte inside a string": (
        restore([(b"manifest.json", b'{"magic": "kvl\xff"}')]),
        "not a Keelvault snapshot: manifest parse: ", r"\xff"),
    "manifest: byte in place of a value": (
        restore([(b"manifest.json", b'{"magic": \x80}')]),
        "not a Keelvault snapshot: manifest parse: ", r"\x80"),
    "member name: absolute": (
        restore([(b"/\xff\xfeetc", b"x"), (b"manifest.json", GOOD_MANIFEST)]),
        'snapshot integrity check failed: unsafe archive entry: "/\\xff\\xfeetc" is an absolute path', None),
    "member name: climbs out": (
        restore([(b"engine_state/../\xe9t\xe9", b"x")]),
        'snapshot integrity check failed: unsafe archive entry: "engine_state/../\\xe9t\\xe9" has a '
        "parent-directory component", None),
    "member name: given twice": (
        restore([(b"engine_state/\xff", b"a"), (b"engine_state/./\xff", b"b")]),
        'snapshot integrity check failed: unsafe archive entry: "engine_state/./\\xff" is given twice', None),
    "checkpoint: label directory": (
        list_checkpoints(b"lab\xffel"),
        "snapshot integrity check failed: non-UTF8 checkpoint label directory: ", "lab\ufffdel"),
    "checkpoint: manifest of a listed archive": (
        list_checkpoints(b"main", tar_bytes([(b"manifest.json", b'{"magic": "\xed\xa0\x80"}')])),
        "not a Keelvault snapshot: manifest parse: ", r"\xed"),
}


@pytest.mark.parametrize("run, prefix, quoted", CASES.values(), ids=list(CASES))
def test_outside_bytes_are_escaped_in_the_engines_error(tmp_path, run, prefix, quoted):
    with pytest.raises(RuntimeError) as err:
        run(tmp_path)
    assert isinstance(err.value, native.KeelvaultError) and not isinstance(err.value, native.InternalError)
    message = str(err.value)
    assert message.startswith(prefix), message
    if quoted is not None:
        assert quoted in message, message
    assert message.isprintable(), message
