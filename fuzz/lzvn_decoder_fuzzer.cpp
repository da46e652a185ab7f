// SPDX-License-Identifier: MIT
// decompress_lzvn on any stream and any capacity.
//
// Input: two bytes of output capacity (little-endian, 0 to 65535), then the
// stream. Both buffers are exact-sized heap blocks, so a write past the
// capacity or a read past the stream is reported by the address sanitizer
// at the faulting byte. The counts must stay within the buffers, and the
// stop, the counts and the bytes written must be those of the plain walk of
// the test support.
#include <cstring>

#include "fuzz_support.h"
#include "lzvn.h"
#include "lzvn_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const split_input in = split_param(data, size);
    const uint32_t capacity = in.param;
    const auto sz_stream = static_cast<uint32_t>(in.sz_rest);
    const heap_bytes p_stream = copy_exact(in.p_rest, sz_stream);
    const heap_bytes p_out = make_exact_buffer(capacity);

    const lzvn_decode_result got =
        decompress_lzvn(p_out.get(), capacity, p_stream.get(), sz_stream);
    if (got.sz_out > capacity || got.sz_in > sz_stream) {
        fuzz_fail("decoder counts exceed the buffers");
    }

    const heap_bytes p_expected = make_exact_buffer(capacity);
    const lzvn_decode_result want =
        walk_lzvn(p_expected.get(), capacity, p_stream.get(), sz_stream);
    if (got.stop != want.stop) {
        fuzz_fail("decoder stops for another reason than the walk");
    }
    if (got.sz_in != want.sz_in || got.sz_out != want.sz_out) {
        fuzz_fail("decoder stops at another place than the walk");
    }
    if (got.sz_out != 0 && std::memcmp(p_out.get(), p_expected.get(), got.sz_out) != 0) {
        fuzz_fail("decoded bytes differ from the walk's");
    }
    return 0;
}
