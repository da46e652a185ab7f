// SPDX-License-Identifier: MIT
// What both operations print as they go: the progress lines around the
// codec's run, the percentage shown on a terminal during a long encode,
// and the outcome of saving the output file.
#pragma once

#include <cstdint>
#include <cstdio>

// Progress lines go to standard output, or to standard error once
// progress_to_standard_error() was called: when the image or the container
// itself goes to standard output, nothing else may be mixed into it.
FILE *progress_stream();
void progress_to_standard_error();

// Writes one piece of progress, printf-like, to progress_stream() and
// flushes it at once, so progress shows before a long run and interleaves
// correctly with standard error.
[[gnu::format(printf, 1, 2)]] void print_progress(const char *p_format, ...);

// Opens the progress line, "<verb> 0x… (…) byte payload ... ";
// print_progress_done completes it with "Done" and
// "\t(<what> size = 0x… (…))".
void print_progress_start(const char *p_verb, uint32_t sz_payload);
void print_progress_done(const char *p_what, uint32_t sz_result);

// Whether standard error is a terminal, the only place the percentage goes.
bool progress_percent_wanted();

// Shows `percent` on standard error in place of what was shown before
// (*p_shown characters, 0 at first), and keeps what it showed in *p_shown.
// erase_progress_percent takes it away again, leaving the cursor where it
// began, so that the progress line goes on as if nothing had been there.
void show_progress_percent(uint32_t percent, uint32_t *p_shown);
void erase_progress_percent(uint32_t *p_shown);

// The last step of both operations: saves the `sz` bytes at `p_buf` to
// `out_fname` ("-": standard output) and reports the outcome, "Wrote
// output file" as progress or the write error on standard error. Returns 1
// when written.
int save_output_file(const char *out_fname, const uint8_t *p_buf, uint32_t sz);
