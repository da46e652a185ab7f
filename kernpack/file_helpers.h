// Whole-file load and save.
//
// Nothing here prints; callers report failures themselves.
#pragma once

#include <cstdint>

// Reads the whole file at `fname` into a new heap buffer (release it with
// free()). Returns 1 and stores the buffer and its length through `pp_buf`
// and `p_sz`; returns 0 and stores nothing when the file cannot be opened,
// is a directory, cannot be sized (failed seek or tell, e.g. a pipe), is
// 2 GiB or larger, cannot be allocated or is read short. A FIFO is refused
// at once, without waiting for a writer. A zero-byte file loads as a
// one-byte allocation with length 0.
int load_binary_file(const char *fname, uint8_t **pp_buf, uint32_t *p_sz);

// Writes the `sz` bytes at `p_buf` to `fname`. Returns 1 only when every byte
// reached the file and it was flushed and closed; returns 0 otherwise.
// A regular target (or a new one) is replaced atomically: the bytes go to a
// temporary file in the target's directory, which is renamed over the target
// only after a complete write, so on failure the target stays exactly as it
// was and no temporary file is left. A replaced file keeps its permission
// bits; a new one gets 0666 less the umask. A symbolic link is followed and
// stays a link. An existing target that cannot be opened for writing fails
// unchanged. A target that is neither a regular file nor a directory (a
// device, a FIFO) is written in place and never removed.
int save_binary_file(const char *fname, const uint8_t *p_buf, uint32_t sz);
