// SPDX-License-Identifier: MIT
// A plain walk of an LZVN stream, one instruction at a time, written from the
// stream's rules alone and sharing no code with the codec (only the result
// types of lzvn.h): the oracle of the decoder's tests and fuzzer, and the
// checker of every stream the encoder's tests and fuzzer make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lzvn.h"

using bytes = std::vector<uint8_t>;

// Decodes as decompress_lzvn must: the same stop, the same counts, the same
// first sz_out bytes. Writes nothing at or past p_dst + sz_dst.
lzvn_decode_result walk_lzvn(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                             uint32_t sz_src);

// Checks a stream that the encoder wrote for `image`: it decodes to exactly
// the image, ends with the end-of-stream instruction and its seven zero
// bytes with nothing after, holds no no-operation byte, and, where `chunk`
// is not 0, an instruction starts at every multiple of `chunk` in the output
// and no match there uses the previous distance before one of its own sets
// it. Returns "" when all of that holds, else what broke first and where.
std::string check_lzvn_stream(const bytes &stream, const bytes &image, uint32_t chunk);

// The name of a stop, for messages.
const char *lzvn_stop_name(lzvn_stop stop);
