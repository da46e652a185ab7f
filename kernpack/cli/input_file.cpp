// SPDX-License-Identifier: MIT
#include "input_file.h"

#include <cstdlib>

#include "command_line.h"
#include "file_helpers.h"

// A mapped input leaves `p_loaded` null, which free accepts.
input_bytes::~input_bytes() { std::free(p_loaded); }

int read_input(const char *fname, bool map_regular, input_bytes *p_in) {
    const bool standard = is_standard_stream(fname);
    if (map_regular && !standard) {
        const map_result mapped = map_regular_file(fname, &p_in->map);
        if (mapped == map_result::mapped) {
            p_in->p_data = p_in->map.p_data;
            p_in->sz = p_in->map.sz;
            return 1;
        }
        // A failed mapping ends the read here; the one other result falls through to loading the
        // file whole.
        if (mapped == map_result::failed) {
            return 0;
        }
    }
    uint32_t sz = 0;
    const int loaded = standard ? load_standard_input(&p_in->p_loaded, &sz)
                                : load_binary_file(fname, &p_in->p_loaded, &sz);
    if (!loaded) {
        return 0;
    }
    // `p_data` is what callers read and `p_loaded` what the destructor frees, so the bytes last
    // only as long as the record.
    p_in->p_data = p_in->p_loaded;
    p_in->sz = sz;
    return 1;
}
