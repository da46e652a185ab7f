// SPDX-License-Identifier: MIT
// The Python module kernpack: libkernpack's container calls for scripts.
// Any object with the buffer protocol goes in; bytes and dicts come out;
// errors are kernpack.Error, warnings go through the warnings module as
// kernpack.Warning, both with the status. The interpreter's lock is let go
// while the codec works, so other threads run Python meanwhile.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "kernpack.h"

namespace {

// Both types are created by add_types during import, and each global owns a reference of its own.
// raise_status and warn_status use them without a null check, so they must be set before a method
// can run.
PyObject *error_type = nullptr;
PyObject *warning_type = nullptr;

// An instance of `type` with the text of `status` and its `status`.
PyObject *with_status(PyObject *type, kernpack_status status, const char *p_what) {
    // Each failure path here returns null with a Python exception already set, so callers only
    // have to pass the null on.
    PyObject *p_exc = PyObject_CallFunction(type, "s", p_what);
    if (p_exc == nullptr) {
        return nullptr;
    }
    PyObject *p_status = PyLong_FromLong(status);
    // PyObject_SetAttrString takes its own reference, so p_status is released on success as well
    // as on failure.
    if (p_status == nullptr || PyObject_SetAttrString(p_exc, "status", p_status) != 0) {
        Py_XDECREF(p_status);
        Py_DECREF(p_exc);
        return nullptr;
    }
    Py_DECREF(p_status);
    return p_exc;
}

// Returns null in every case, so a method can end with `return raise_status(...)`. If the
// exception object cannot be built, the error left by with_status is the one the script sees.
PyObject *raise_status(kernpack_status status) {
    PyObject *p_exc = with_status(error_type, status, kernpack_status_string(status));
    if (p_exc != nullptr) {
        PyErr_SetObject(error_type, p_exc);
        Py_DECREF(p_exc);
    }
    return nullptr;
}

// warnings.warn(kernpack.Warning(text) with its status), as from the
// caller's frame; 0 when the warning became an exception.
int warn_status(kernpack_status status, const char *p_what) {
    PyObject *p_warning = with_status(warning_type, status, p_what);
    if (p_warning == nullptr) {
        return 0;
    }
    PyObject *p_warnings = PyImport_ImportModule("warnings");
    // The message is already a warning instance, so warn takes the category from it and ignores
    // the None. Stack level 1 names the calling script's line, because a C function has no Python
    // frame of its own. When a filter turns warnings into errors, the call returns null with the
    // exception set.
    PyObject *p_result =
        p_warnings != nullptr ? PyObject_CallMethod(p_warnings, "warn", "OOi", p_warning, Py_None, 1)
                              : nullptr;
    Py_XDECREF(p_warnings);
    Py_DECREF(p_warning);
    Py_XDECREF(p_result);
    return p_result != nullptr;
}

// A contiguous view of any buffer-protocol object, given back at the end of
// its scope.
struct buffer_view {
    Py_buffer view{};
    // True only while view holds an export. The destructor depends on it, and py_pack reads it to
    // tell whether a like buffer was taken.
    bool held = false;
    buffer_view() = default;
    // A copy would release the same export a second time.
    buffer_view(const buffer_view &) = delete;
    buffer_view &operator=(const buffer_view &) = delete;
    // Releasing a buffer needs the interpreter's lock, so a view must not leave its scope between
    // PyEval_SaveThread and PyEval_RestoreThread.
    ~buffer_view() {
        if (held) {
            PyBuffer_Release(&view);
        }
    }
    // PyBUF_SIMPLE asks for plain contiguous bytes and does not request write access. An object
    // that cannot give them leaves its exception set, and the result is 0. Call this once per
    // view, since a second call would overwrite an export that is still held.
    int take(PyObject *p_obj) {
        held = PyObject_GetBuffer(p_obj, &view, PyBUF_SIMPLE) == 0;
        return held;
    }
};

PyObject *range_tuple(kernpack_range range) {
    // The K format reads an unsigned long long from the variable arguments, so the casts are
    // needed to make the widths agree.
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(range.offset),
                         static_cast<unsigned long long>(range.size));
}

const char *kind_name(kernpack_layer_kind kind) {
    // Without a default label a compiler can point out a newly added kind. The IM4P case shares
    // the final return, which also answers for a value outside the enum.
    switch (kind) {
        case KERNPACK_LAYER_UNIVERSAL:
            return "universal";
        case KERNPACK_LAYER_IMG4:
            return "img4";
        case KERNPACK_LAYER_IM4P:
            break;
    }
    return "im4p";
}

// p_file must be the buffer that info was filled from, because the IM4P type is kept as an offset
// into it. The keys common to all kinds are built first, then the kind's own keys are merged in.
PyObject *layer_dict(const kernpack_info &info, const uint8_t *p_file, uint32_t i) {
    const kernpack_layer &layer = info.layers[i];
    // N hands the tuple's reference to the dict. If range_tuple returned null, Py_BuildValue fails
    // as well and keeps that error, so one check covers both.
    PyObject *p_dict =
        Py_BuildValue("{s:s,s:N}", "kind", kind_name(layer.kind), "range", range_tuple(layer.range));
    if (p_dict == nullptr) {
        return nullptr;
    }
    PyObject *p_extra = nullptr;
    if (layer.kind == KERNPACK_LAYER_UNIVERSAL) {
        // Only the chosen slice is described: with slice 1 of 2, the values come from slices[1].
        const kernpack_slice &slice = info.universal.slices[info.universal.slice];
        p_extra = Py_BuildValue("{s:I,s:I,s:z,s:I,s:I}", "slice", info.universal.slice,
                                "slice_count", info.universal.slice_count, "arch", slice.arch,
                                "cpu_type", slice.cpu_type, "cpu_subtype", slice.cpu_subtype);
    } else if (layer.kind == KERNPACK_LAYER_IM4P) {
        // y# copies exactly the given number of bytes, so the type needs no terminator in the file
        // and the dict does not depend on the input afterwards.
        p_extra = Py_BuildValue(
            "{s:y#}", "type", reinterpret_cast<const char *>(p_file + info.im4p.type.offset),
            static_cast<Py_ssize_t>(info.im4p.type.size));
    } else {
        // This kind has no keys of its own; an empty dict lets it share the merge and the error
        // path below.
        p_extra = PyDict_New();
    }
    if (p_extra == nullptr || PyDict_Update(p_dict, p_extra) != 0) {
        Py_XDECREF(p_extra);
        Py_DECREF(p_dict);
        return nullptr;
    }
    Py_DECREF(p_extra);
    return p_dict;
}

PyObject *info_dict(const kernpack_info &info, const uint8_t *p_file) {
    // The new list starts with null slots, which its release tolerates, so a failure part way
    // through the loop needs only one Py_DECREF.
    PyObject *p_layers = PyList_New(info.layer_count);
    if (p_layers == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < info.layer_count; ++i) {
        PyObject *p_layer = layer_dict(info, p_file, i);
        if (p_layer == nullptr) {
            Py_DECREF(p_layers);
            return nullptr;
        }
        // PyList_SET_ITEM takes over the reference to p_layer, which must not be released here
        // afterwards.
        PyList_SET_ITEM(p_layers, i, p_layer);
    }
    const kernpack_header &h = info.header;
    // N gives up the references to the ranges and p_layers, so nothing is released after the call,
    // while O adds a reference to the shared True or False. The filename ends at its first zero
    // byte, or fills the whole field when it has none; the reserved fields come out at full
    // length, zeros included.
    return Py_BuildValue(
        "{s:s,s:I,s:I,s:I,s:y#,s:y#,s:y#,s:N,s:N,s:N,s:O,s:O}", "format",
        info.format == KERNPACK_FORMAT_LZVN ? "lzvn" : "lzss", "adler32", h.adler32,
        "uncompressed_size", h.uncompressed_size, "compressed_size", h.compressed_size, "filename",
        h.filename, static_cast<Py_ssize_t>(strnlen(h.filename, sizeof h.filename)), "reserved_1",
        reinterpret_cast<const char *>(h.reserved_1), static_cast<Py_ssize_t>(sizeof h.reserved_1),
        "reserved_2", reinterpret_cast<const char *>(h.reserved_2),
        static_cast<Py_ssize_t>(sizeof h.reserved_2), "container", range_tuple(info.container),
        "payload", range_tuple(info.payload), "layers", p_layers, "reserved_1_default",
        info.reserved_1_default ? Py_True : Py_False, "reserved_2_default",
        info.reserved_2_default ? Py_True : Py_False);
}

PyObject *py_inspect(PyObject *, PyObject *p_args, PyObject *p_kwargs) {
    static const char *keywords[] = {"data", "arch", nullptr};
    PyObject *p_data = nullptr;
    const char *p_arch = nullptr;
    // z accepts None as well as a string and leaves p_arch null for it, so arch=None and a missing
    // arch are the same request.
    if (!PyArg_ParseTupleAndKeywords(p_args, p_kwargs, "O|z:inspect", const_cast<char **>(keywords),
                                     &p_data, &p_arch)) {
        return nullptr;
    }
    buffer_view data;
    if (!data.take(p_data)) {
        return nullptr;
    }
    // Left unset here and read only after kernpack_inspect has returned KERNPACK_OK.
    kernpack_info info;
    const kernpack_status status =
        kernpack_inspect(data.view.buf, static_cast<uint64_t>(data.view.len), p_arch, &info);
    if (status != KERNPACK_OK) {
        return raise_status(status);
    }
    // The dict holds copies, so it stays valid when data releases its view on return.
    return info_dict(info, static_cast<const uint8_t *>(data.view.buf));
}

// Inspects first to learn how much room the image needs, decodes into a bytes object of that
// capacity, then trims it to the size produced.
PyObject *py_unpack(PyObject *, PyObject *p_args, PyObject *p_kwargs) {
    static const char *keywords[] = {"data", "arch", nullptr};
    PyObject *p_data = nullptr;
    const char *p_arch = nullptr;
    if (!PyArg_ParseTupleAndKeywords(p_args, p_kwargs, "O|z:unpack", const_cast<char **>(keywords),
                                     &p_data, &p_arch)) {
        return nullptr;
    }
    buffer_view data;
    if (!data.take(p_data)) {
        return nullptr;
    }
    const auto sz_data = static_cast<uint64_t>(data.view.len);
    kernpack_info info;
    const kernpack_status found = kernpack_inspect(data.view.buf, sz_data, p_arch, &info);
    if (found != KERNPACK_OK) {
        return raise_status(found);
    }
    const uint32_t capacity = kernpack_unpack_bound(info.header.uncompressed_size);
    // Null data leaves the contents uninitialised. Writing into a bytes object is allowed only
    // because no other code has a reference to it yet.
    PyObject *p_image = PyBytes_FromStringAndSize(nullptr, capacity);
    if (p_image == nullptr) {
        // The MemoryError is replaced, so a script that catches kernpack.Error also gets this
        // failure with a status.
        PyErr_Clear();
        return raise_status(KERNPACK_ERROR_NO_MEMORY);
    }
    kernpack_unpacked result;
    kernpack_status status = KERNPACK_OK;
    // Until the lock is restored, no Python object may be created, released or raised. The held
    // view keeps the input's memory in place while other threads run.
    PyThreadState *p_thread = PyEval_SaveThread();
    status = kernpack_unpack(PyBytes_AS_STRING(p_image), capacity, data.view.buf, sz_data, p_arch,
                             &result);
    PyEval_RestoreThread(p_thread);
    // Only negative statuses are errors. A warning status passes on, because an image was still
    // produced.
    if (status < 0) {
        Py_DECREF(p_image);
        return raise_status(status);
    }
    // On failure _PyBytes_Resize frees the object, sets p_image to null and raises, so a Py_DECREF
    // here would be wrong.
    if (_PyBytes_Resize(&p_image, result.image_size) != 0) {
        return nullptr;
    }
    // Three flags share one status, so a container with two of them set gives a single size
    // warning.
    const uint32_t size_warnings =
        KERNPACK_WARNED_PAYLOAD_SIZE | KERNPACK_WARNED_IMAGE_SIZE | KERNPACK_WARNED_STREAM_STOP;
    // Size comes before checksum, and both can be issued for one container. If the first becomes
    // an exception, the second is not attempted and the image is dropped.
    if (((result.warnings & size_warnings) &&
         !warn_status(KERNPACK_WARNING_SIZE, kernpack_status_string(KERNPACK_WARNING_SIZE))) ||
        ((result.warnings & KERNPACK_WARNED_CHECKSUM) &&
         !warn_status(KERNPACK_WARNING_CHECKSUM,
                      kernpack_status_string(KERNPACK_WARNING_CHECKSUM)))) {
        Py_DECREF(p_image);
        return nullptr;
    }
    return p_image;
}

int parse_format(const char *p_format, kernpack_format *p_out) {
    // The match is exact and case-sensitive: 'LZSS' raises ValueError and leaves *p_out untouched.
    if (std::strcmp(p_format, "lzss") == 0) {
        *p_out = KERNPACK_FORMAT_LZSS;
    } else if (std::strcmp(p_format, "lzvn") == 0) {
        *p_out = KERNPACK_FORMAT_LZVN;
    } else {
        PyErr_Format(PyExc_ValueError, "format must be 'lzss' or 'lzvn', not '%s'", p_format);
        return 0;
    }
    return 1;
}

PyObject *py_pack(PyObject *, PyObject *p_args, PyObject *p_kwargs) {
    static const char *keywords[] = {"image", "format", "threads", "like", "like_arch", nullptr};
    PyObject *p_data = nullptr;
    const char *p_format = nullptr;
    unsigned int threads = 0;
    PyObject *p_like = Py_None;
    const char *p_like_arch = nullptr;
    if (!PyArg_ParseTupleAndKeywords(p_args, p_kwargs, "O|zIOz:pack", const_cast<char **>(keywords),
                                     &p_data, &p_format, &threads, &p_like, &p_like_arch)) {
        return nullptr;
    }
    // Zeroed, so without a format argument options.format keeps its zero value and the choice
    // falls to the library.
    kernpack_pack_options options{};
    if (p_format != nullptr && !parse_format(p_format, &options.format)) {
        return nullptr;
    }
    options.threads = threads;
    buffer_view image;
    buffer_view like;
    // Both views live until the function returns, because options.like points into the second one
    // while the encoder runs.
    if (!image.take(p_data) || (p_like != Py_None && !like.take(p_like))) {
        return nullptr;
    }
    // Checked before the narrowing cast below: a length of 4294967296 would otherwise become 0.
    if (static_cast<uint64_t>(image.view.len) > UINT32_MAX) {
        return raise_status(KERNPACK_ERROR_BAD_ARGUMENT);
    }
    // like_arch is handed on only together with like; alone it has no effect.
    if (like.held) {
        options.like = like.view.buf;
        options.like_size = static_cast<uint64_t>(like.view.len);
        options.like_arch = p_like_arch;
    }
    const auto sz_image = static_cast<uint32_t>(image.view.len);
    const uint64_t bound = kernpack_pack_bound(sz_image, &options);
    PyObject *p_out = nullptr;
    // For a bound of 0, or one too large for a bytes object, nothing is allocated. kernpack_pack
    // is then called with a null destination of size 0, so the status raised is the one it
    // reports.
    if (bound != 0 && bound <= static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        p_out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
        if (p_out == nullptr) {
            PyErr_Clear();
            return raise_status(KERNPACK_ERROR_NO_MEMORY);
        }
    }
    void *p_dst = p_out != nullptr ? PyBytes_AS_STRING(p_out) : nullptr;
    uint64_t written = 0;
    kernpack_status status = KERNPACK_OK;
    PyThreadState *p_thread = PyEval_SaveThread();
    status = kernpack_pack(p_dst, p_out != nullptr ? bound : 0, image.view.buf, sz_image, &options,
                           &written);
    PyEval_RestoreThread(p_thread);
    // Unlike py_unpack, any status other than KERNPACK_OK raises here, warnings included.
    if (status != KERNPACK_OK) {
        Py_XDECREF(p_out);
        return raise_status(status);
    }
    // The bound is an upper limit; the result is cut to the bytes written.
    if (_PyBytes_Resize(&p_out, static_cast<Py_ssize_t>(written)) != 0) {
        return nullptr;
    }
    return p_out;
}

// The functions take three arguments, so they are cast through void (*)() to reach PyCFunction
// without a mismatched-cast warning. METH_KEYWORDS makes the interpreter call them with all three.
// The null entry ends the table.
PyMethodDef methods[] = {
    {"inspect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_inspect)),
     METH_VARARGS | METH_KEYWORDS,
     "inspect(data, arch=None) -> dict\n\n"
     "The wrappers and the container header of a kernel file, without decoding:\n"
     "'format' ('lzss' or 'lzvn'), 'adler32', 'uncompressed_size',\n"
     "'compressed_size', 'filename', 'reserved_1', 'reserved_2' (bytes as stored),\n"
     "'reserved_1_default' and 'reserved_2_default' (as kernpack writes them),\n"
     "'container' and 'payload' ((offset, size) in data), and 'layers', one dict\n"
     "per wrapper, outermost first ('kind': 'universal', 'img4' or 'im4p', and\n"
     "'range'; a universal file's 'slice' taken, 'slice_count', 'arch',\n"
     "'cpu_type', 'cpu_subtype'; an IM4P's 'type'). In a universal file the slice\n"
     "is the first of arch, or the first holding a container.\n"
     "data is any object with the buffer protocol. Raises kernpack.Error."},
    {"unpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_unpack)),
     METH_VARARGS | METH_KEYWORDS,
     "unpack(data, arch=None) -> bytes\n\n"
     "The image of the container in data (bare, or in a universal file, an IMG4\n"
     "or an IM4P), with every check of its header. A size or checksum that\n"
     "disagrees is a kernpack.Warning through the warnings module, with its\n"
     "status, and the bytes produced are returned; anything that gives no image\n"
     "raises kernpack.Error. The interpreter's lock is released while it decodes."},
    {"pack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_pack)),
     METH_VARARGS | METH_KEYWORDS,
     "pack(image, format=None, threads=0, like=None, like_arch=None) -> bytes\n\n"
     "A container of image: format 'lzss' or 'lzvn' (by default like's, else\n"
     "'lzss'), encoded on threads threads (0: every CPU; the container is the\n"
     "same for any count). With like, a container bare or in a universal file,\n"
     "the new one takes its compression type, reserved fields and name, and its\n"
     "universal file with that slice (the first of like_arch, or the first\n"
     "holding a container) replaced. An image its stream does not shrink raises\n"
     "kernpack.Error (ERROR_DST_TOO_SMALL). The interpreter's lock is released\n"
     "while it encodes."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in globals, here error_type and
// warning_type.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kernpack",
    "Packs and unpacks compressed prelinked kernel images (mach_kernel.prelink):\n"
    "a 384-byte header over an LZSS or LZVN stream, bare or inside a universal\n"
    "file, an IM4P or an IMG4. Built on libkernpack.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

struct named_status {
    const char *p_name;
    kernpack_status status;
};

// Each row becomes an integer constant of the module, to compare with an exception's status. A
// status without a row would still be raised, but scripts would have no name for it.
constexpr named_status statuses[] = {
    {"OK", KERNPACK_OK},
    {"WARNING_SIZE", KERNPACK_WARNING_SIZE},
    {"WARNING_CHECKSUM", KERNPACK_WARNING_CHECKSUM},
    {"ERROR_NOT_CONTAINER", KERNPACK_ERROR_NOT_CONTAINER},
    {"ERROR_WRAPPER_MALFORMED", KERNPACK_ERROR_WRAPPER_MALFORMED},
    {"ERROR_PAYLOAD_ENCRYPTED", KERNPACK_ERROR_PAYLOAD_ENCRYPTED},
    {"ERROR_OTHER_FORMAT", KERNPACK_ERROR_OTHER_FORMAT},
    {"ERROR_STREAM_INVALID", KERNPACK_ERROR_STREAM_INVALID},
    {"ERROR_DST_TOO_SMALL", KERNPACK_ERROR_DST_TOO_SMALL},
    {"ERROR_NO_MEMORY", KERNPACK_ERROR_NO_MEMORY},
    {"ERROR_BAD_ARGUMENT", KERNPACK_ERROR_BAD_ARGUMENT},
};

int add_types(PyObject *p_module) {
    error_type = PyErr_NewExceptionWithDoc(
        "kernpack.Error", "A kernel file or image libkernpack cannot handle; .status says why.",
        nullptr, nullptr);
    // Being a UserWarning, it follows the filters scripts set for that class.
    warning_type = PyErr_NewExceptionWithDoc(
        "kernpack.Warning",
        "A container that unpacked but disagrees with its header; .status says how.",
        PyExc_UserWarning, nullptr);
    if (error_type == nullptr || warning_type == nullptr) {
        return 0;
    }
    // PyModule_AddObject takes over one reference on success; the extra one keeps the globals
    // valid even if a script deletes the module's attribute.
    Py_INCREF(error_type);
    Py_INCREF(warning_type);
    return PyModule_AddObject(p_module, "Error", error_type) == 0 &&
           PyModule_AddObject(p_module, "Warning", warning_type) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit_kernpack(void) {
    PyObject *p_module = PyModule_Create(&module_def);
    if (p_module == nullptr) {
        return nullptr;
    }
    int ok = add_types(p_module) &&
             PyModule_AddStringConstant(p_module, "__version__", kernpack_version_string()) == 0;
    for (const named_status &s : statuses) {
        // Once ok is 0, the short circuit skips the remaining calls, so none runs with an
        // exception pending.
        ok = ok && PyModule_AddIntConstant(p_module, s.p_name, s.status) == 0;
    }
    if (!ok) {
        Py_DECREF(p_module);
        return nullptr;
    }
    return p_module;
}
