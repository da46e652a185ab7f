// SPDX-License-Identifier: MIT
// A literal, unoptimised rendering of the LZSS encoder and decoder, written
// apart from the product's codec: the oracle of the differential tests and
// the baseline of the benchmarks. Same contracts as compress_lzss and
// decompress_lzss.
#pragma once

#include <cstdint>

uint8_t *reference_compress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src,
                                 uint32_t srclen);

uint32_t reference_decompress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src,
                                   uint32_t srclen);
