// SPDX-License-Identifier: MIT
// The LZVN decoder.
#include "lzvn.h"

lzvn_decode_result decompress_lzvn(uint8_t *, uint32_t, const uint8_t *, uint32_t) {
    return lzvn_decode_result{0, 0, lzvn_stop::truncated};
}
