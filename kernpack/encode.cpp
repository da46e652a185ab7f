// Placeholder until the LZSS encoder lands: encoding is refused cleanly.
#include "encode.h"

#include <cstdio>

int encode_lzss_prelink_file(const uint8_t *, uint32_t, const char *) {
    std::fprintf(stderr, "Error: encoding is not available in this build\n");
    return 0;
}
