// SPDX-License-Identifier: MIT
#include "report.h"

#include <unistd.h>

#include <cstdarg>

#include "command_line.h"
#include "file_helpers.h"

namespace {

bool progress_on_standard_error = false;

}  // namespace

FILE *progress_stream() { return progress_on_standard_error ? stderr : stdout; }

void progress_to_standard_error() { progress_on_standard_error = true; }

void print_progress(const char *p_format, ...) {
    va_list args;
    va_start(args, p_format);
    std::vfprintf(progress_stream(), p_format, args);
    va_end(args);
    std::fflush(progress_stream());
}

void print_progress_start(const char *p_verb, uint32_t sz_payload) {
    print_progress("%s 0x%x (%u) byte payload ... ", p_verb, sz_payload, sz_payload);
}

void print_progress_done(const char *p_what, uint32_t sz_result) {
    print_progress("Done\n\t(%s size = 0x%x (%u))\n", p_what, sz_result, sz_result);
}

bool progress_percent_wanted() { return isatty(STDERR_FILENO) == 1; }

namespace {

// Backspaces move the cursor back over what was shown without touching the
// progress line before it.
void back_over(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        std::fputc('\b', stderr);
    }
}

}  // namespace

void show_progress_percent(uint32_t percent, uint32_t *p_shown) {
    back_over(*p_shown);
    const int written = std::fprintf(stderr, "%3u%%", percent);
    *p_shown = written > 0 ? static_cast<uint32_t>(written) : 0;
    std::fflush(stderr);
}

void erase_progress_percent(uint32_t *p_shown) {
    if (*p_shown == 0) {
        return;
    }
    back_over(*p_shown);
    for (uint32_t i = 0; i < *p_shown; ++i) {
        std::fputc(' ', stderr);
    }
    back_over(*p_shown);
    std::fflush(stderr);
    *p_shown = 0;
}

// "Wrote" is printed only once the file and its directory are on disk.
// When only the directory's sync failed, the new file already holds the
// name: the line says so, since an old file there is gone.
int save_output_file(const char *out_fname, const uint8_t *p_buf, uint32_t sz) {
    int unsynced = 0;
    const int saved = is_standard_stream(out_fname)
                          ? save_standard_output(p_buf, sz)
                          : save_binary_file(out_fname, p_buf, sz, &unsynced);
    if (!saved) {
        if (unsynced) {
            std::fprintf(stderr,
                         "Error writing output file: '%s' (the new file is in place, but may not "
                         "be on disk)!\n",
                         out_fname);
        } else {
            std::fprintf(stderr, "Error writing output file: '%s'!\n", out_fname);
        }
        return 0;
    }
    print_progress("Wrote output file: '%s' (size = 0x%x (%u))\n", out_fname, sz, sz);
    return 1;
}
