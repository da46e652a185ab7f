# SPDX-License-Identifier: MIT
"""Packs and unpacks compressed prelinked kernel images (mach_kernel.prelink)."""

import mmap
from typing import Any, Optional, Union

# Any object with the buffer protocol; these are the usual ones.
Buffer = Union[bytes, bytearray, memoryview, mmap.mmap]

__version__: str

OK: int
WARNING_SIZE: int
WARNING_CHECKSUM: int
ERROR_NOT_CONTAINER: int
ERROR_WRAPPER_MALFORMED: int
ERROR_PAYLOAD_ENCRYPTED: int
ERROR_OTHER_FORMAT: int
ERROR_STREAM_INVALID: int
ERROR_DST_TOO_SMALL: int
ERROR_NO_MEMORY: int
ERROR_BAD_ARGUMENT: int

class Error(Exception):
    """A kernel file or image libkernpack cannot handle; .status says why."""

    status: int

class Warning(UserWarning):
    """A container that unpacked but disagrees with its header; .status says how."""

    status: int

def inspect(data: Buffer, arch: Optional[str] = None) -> dict[str, Any]:
    """The wrappers and the container header of a kernel file, without decoding."""

def unpack(data: Buffer, arch: Optional[str] = None) -> bytes:
    """The image of the container in data, with every check of its header."""

def pack(
    image: Buffer,
    format: Optional[str] = None,
    threads: int = 0,
    like: Optional[Buffer] = None,
    like_arch: Optional[str] = None,
) -> bytes:
    """A container of image, bare or shaped as like."""
