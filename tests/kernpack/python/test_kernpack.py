# SPDX-License-Identifier: MIT
"""The Python module kernpack on the golden table of libkernpack's tests.

The table's files come from KERNPACK_GOLDEN_DIR (written by
kernpack_golden_table); KERNPACK_BIN, when set, is the kernpack program whose
-e the module's pack must equal byte for byte; KERNPACK_MODULE_DIR, when set,
is where the module must have been imported from (an installed one).
"""

import mmap
import os
import subprocess
import sys
import threading
import warnings

import pytest

import kernpack

GOLDEN_DIR = os.environ.get("KERNPACK_GOLDEN_DIR")


def golden_cases():
    if not GOLDEN_DIR:
        return []
    cases = []
    with open(os.path.join(GOLDEN_DIR, "table.tsv"), encoding="ascii") as table:
        for line in table:
            name, arch, status, warned = line.rstrip("\n").split("\t")
            cases.append((name, None if arch == "-" else arch, int(status), int(warned)))
    return cases


def read(name):
    with open(os.path.join(GOLDEN_DIR, name), "rb") as f:
        return f.read()


def sample_image(size):
    lines = b"".join(b"kext %d at slot %d\n" % (i % 97, i) for i in range(size // 10 + 1))
    return lines[:size]


def test_module_is_the_one_asked_for():
    want = os.environ.get("KERNPACK_MODULE_DIR")
    if not want:
        pytest.skip("KERNPACK_MODULE_DIR not set: any module kernpack will do")
    assert os.path.dirname(os.path.realpath(kernpack.__file__)) == os.path.realpath(want)


@pytest.mark.skipif(not GOLDEN_DIR, reason="KERNPACK_GOLDEN_DIR not set: no golden table")
@pytest.mark.parametrize("name,arch,status,warned", golden_cases(), ids=lambda c: str(c))
def test_golden_table(name, arch, status, warned):
    data = read(name + ".in")
    if status < 0:
        with pytest.raises(kernpack.Error) as raised:
            kernpack.unpack(data, arch=arch)
        assert raised.value.status == status
        with pytest.raises(kernpack.Error) as raised:
            kernpack.inspect(data, arch=arch)
        assert raised.value.status == status
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        image = kernpack.unpack(data, arch=arch)
    assert image == read(name + ".out")
    statuses = [w.message.status for w in caught if issubclass(w.category, kernpack.Warning)]
    size_bits = 0x7
    expected = ([kernpack.WARNING_SIZE] if warned & size_bits else []) + (
        [kernpack.WARNING_CHECKSUM] if warned & 0x8 else []
    )
    assert statuses == expected
    assert kernpack.inspect(data, arch=arch)["format"] in ("lzss", "lzvn")


def test_warning_as_error_raises():
    if not GOLDEN_DIR:
        pytest.skip("KERNPACK_GOLDEN_DIR not set: no golden table")
    with warnings.catch_warnings():
        warnings.simplefilter("error", kernpack.Warning)
        with pytest.raises(kernpack.Warning) as raised:
            kernpack.unpack(read("checksum_only.in"))
    assert raised.value.status == kernpack.WARNING_CHECKSUM


@pytest.mark.parametrize(
    "wrap", [bytes, bytearray, memoryview, lambda b: memoryview(bytearray(b))], ids=["bytes", "bytearray", "memoryview", "writable"]
)
def test_any_buffer_goes_in(wrap):
    image = sample_image(50000)
    container = kernpack.pack(wrap(image))
    assert kernpack.unpack(wrap(container)) == image
    assert kernpack.inspect(wrap(container))["uncompressed_size"] == len(image)


def test_mmap_goes_in(tmp_path):
    image = sample_image(50000)
    path = tmp_path / "kernel.prelink"
    path.write_bytes(kernpack.pack(image, format="lzvn"))
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        assert kernpack.unpack(mapped) == image
        assert kernpack.inspect(mapped)["format"] == "lzvn"


def test_refusals_carry_their_status():
    cases = [
        (lambda: kernpack.pack(b""), kernpack.ERROR_BAD_ARGUMENT),
        (lambda: kernpack.pack(os.urandom(4096)), kernpack.ERROR_DST_TOO_SMALL),
        (lambda: kernpack.unpack(b"comp"), kernpack.ERROR_NOT_CONTAINER),
        (lambda: kernpack.unpack(b""), kernpack.ERROR_NOT_CONTAINER),
        (lambda: kernpack.inspect(b"x" * 400, arch="x86-64"), kernpack.ERROR_BAD_ARGUMENT),
        (lambda: kernpack.pack(b"abc" * 100, like=b"no container"), kernpack.ERROR_NOT_CONTAINER),
    ]
    for call, status in cases:
        with pytest.raises(kernpack.Error) as raised:
            call()
        assert raised.value.status == status
    with pytest.raises(ValueError):
        kernpack.pack(b"abc" * 100, format="zlib")
    with pytest.raises(TypeError):
        kernpack.unpack("a text, not bytes")


@pytest.mark.parametrize("args", [[], ["--format=lzvn"], ["--like=LIKE"]], ids=["lzss", "lzvn", "like"])
def test_pack_equals_the_program(tmp_path, args):
    program = os.environ.get("KERNPACK_BIN")
    if not program:
        pytest.skip("KERNPACK_BIN not set: no program to compare with")
    image = sample_image(300000)
    like = bytearray(kernpack.pack(b"like " * 1000, format="lzvn"))
    like[20:30] = b"reserved.."
    (tmp_path / "image").write_bytes(image)
    (tmp_path / "like").write_bytes(like)
    argv = [program, "-e"] + [a.replace("LIKE", str(tmp_path / "like")) for a in args]
    subprocess.run(argv + [str(tmp_path / "image"), str(tmp_path / "packed")], check=True, capture_output=True)
    options = {"format": "lzvn"} if "--format=lzvn" in args else {}
    if args and args[0].startswith("--like"):
        options = {"like": bytes(like)}
    assert kernpack.pack(image, threads=2, **options) == (tmp_path / "packed").read_bytes()


def test_other_threads_run_while_packing():
    """The pack lets the interpreter's lock go: with no forced switches, the
    main thread's Python runs to its end while the pack thread is still in
    the codec, which it could not if the lock were held there."""
    image = sample_image(16 << 20)
    entering = threading.Event()
    main_done = threading.Event()
    seen = {}

    def packer():
        entering.set()
        kernpack.pack(image, threads=1)
        seen["main_done_before_the_pack_returned"] = main_done.is_set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        thread = threading.Thread(target=packer)
        thread.start()
        entering.wait()
        total = 0
        for i in range(1000):
            total += i
        main_done.set()
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert total == 499500
    assert seen["main_done_before_the_pack_returned"]


def test_docstrings_and_names():
    for call in (kernpack.inspect, kernpack.unpack, kernpack.pack):
        assert call.__doc__ and call.__name__ in call.__doc__
    assert kernpack.__version__.count(".") == 2
    assert issubclass(kernpack.Warning, UserWarning)
