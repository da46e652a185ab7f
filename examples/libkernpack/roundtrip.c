/* SPDX-License-Identifier: MIT */
/*
 * A program of another project that uses libkernpack: it packs a buffer
 * into a container in memory, on one thread and on two, reads the header
 * back, unpacks the payload and checks the bytes and their checksum.
 * Exits with status 0 when everything agrees, 1 with a message otherwise.
 */
#include <kernpack.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { header_size = 384, image_size = 100000 };

static int failed(const char *p_what) {
    fprintf(stderr, "roundtrip: %s\n", p_what);
    return 1;
}

/* Lines of text with a counter in them: repeats for the matches, and
 * changes so that not everything is one match. */
static void fill_image(uint8_t *p_image) {
    for (uint32_t i = 0; i < image_size; ++i) {
        p_image[i] = (uint8_t)("a line of the image, number "[i % 28] + (i / 2800) % 7);
    }
}

static int check_container(const uint8_t *p_container, const uint8_t *p_image) {
    PRELINK_LZSS_FILE_HEADER hdr;
    if (read_prelink_header(p_container, &hdr) != (const void *)(p_container + header_size)) {
        return failed("read_prelink_header does not end at byte 384");
    }
    if (hdr.signature != 0x636F6D70u || hdr.uncompressed_size != image_size) {
        return failed("the header read back differs from the one written");
    }
    uint8_t *p_out = malloc(image_size);
    if (p_out == NULL) {
        return failed("out of memory");
    }
    const uint32_t count =
        decompress_lzss(p_out, image_size, p_container + header_size, hdr.compressed_size);
    const int same = count == image_size && memcmp(p_out, p_image, image_size) == 0;
    const int checksum_ok = local_adler32(p_out, count) == hdr.adler32;
    free(p_out);
    if (!same) {
        return failed("the payload does not decode to the image");
    }
    return checksum_ok ? 0 : failed("the decoded bytes do not have the header's checksum");
}

static int round_trip(uint8_t *p_image, uint8_t *p_container, uint8_t *p_threaded) {
    const uint32_t bound = (uint32_t)compress_bound(image_size);
    const uint8_t *p_end = compress_lzss(p_container + header_size, bound, p_image, image_size);
    const uint8_t *p_threaded_end =
        compress_lzss_threads(p_threaded, bound, p_image, image_size, 2);
    if (p_end == NULL || p_threaded_end == NULL) {
        return failed("the image did not compress");
    }
    const size_t length = (size_t)(p_end - (p_container + header_size));
    if ((size_t)(p_threaded_end - p_threaded) != length ||
        memcmp(p_threaded, p_container + header_size, length) != 0) {
        return failed("two threads gave another stream than one");
    }

    PRELINK_LZSS_FILE_HEADER hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.signature = 0x636F6D70u;     /* "comp" */
    hdr.compress_type = 0x6C7A7373u; /* "lzss" */
    hdr.adler32 = local_adler32(p_image, image_size);
    hdr.uncompressed_size = image_size;
    hdr.compressed_size = (uint32_t)length;
    strcpy(hdr.filename, "mach_kernel");
    if (write_prelink_header(&hdr, p_container) != (void *)(p_container + header_size)) {
        return failed("write_prelink_header does not end at byte 384");
    }
    if (memcmp(p_container, "comp", 4) != 0 || p_container[13] != 0x01 || p_container[14] != 0x86 ||
        p_container[15] != 0xA0) {
        return failed("the header is not big-endian at its offsets");
    }
    return check_container(p_container, p_image);
}

int main(void) {
    /* Adler-32 of "Wikipedia", a value known from elsewhere. */
    if (local_adler32((const uint8_t *)"Wikipedia", 9) != 0x11E60398u) {
        return failed("the checksum of a known text is wrong");
    }
    uint8_t *p_image = malloc(image_size);
    uint8_t *p_container = malloc(header_size + (size_t)compress_bound(image_size));
    uint8_t *p_threaded = malloc((size_t)compress_bound(image_size));
    int status = 1;
    if (p_image == NULL || p_container == NULL || p_threaded == NULL) {
        failed("out of memory");
    } else {
        fill_image(p_image);
        status = round_trip(p_image, p_container, p_threaded);
    }
    free(p_threaded);
    free(p_container);
    free(p_image);
    if (status == 0) {
        puts("roundtrip: the image came back with its checksum");
    }
    return status;
}
