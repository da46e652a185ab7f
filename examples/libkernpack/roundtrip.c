/* SPDX-License-Identifier: MIT */
/*
 * A program of another project that uses libkernpack: it packs an image
 * into a container in memory in both formats, watching the progress, finds
 * the header again with kernpack_inspect, unpacks the container and checks
 * the bytes and their checksum. Exits with status 0 when everything agrees,
 * 1 with a message otherwise.
 */
#include <kernpack.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { image_size = 100000 };

static int failed(const char *p_what, kernpack_status status) {
    fprintf(stderr, "roundtrip: %s: %s\n", p_what, kernpack_status_string(status));
    return 1;
}

/* Lines of text with a counter in them: repeats for the matches, and
 * changes so that not everything is one match. */
static void fill_image(uint8_t *p_image) {
    static const char line[] = "a line of the image, number ";
    for (uint32_t i = 0; i < image_size; ++i) {
        p_image[i] = (uint8_t)(line[i % (sizeof line - 1)] + (i / 2800) % 7);
    }
}

struct progress {
    uint32_t last;
    int calls;
};

static void on_progress(uint32_t done, uint32_t total, void *p_user) {
    struct progress *p = p_user;
    (void)total;
    p->last = done;
    ++p->calls;
}

static int round_trip(const uint8_t *p_image, kernpack_format format) {
    struct progress progress = {0, 0};
    kernpack_pack_options options;
    memset(&options, 0, sizeof options);
    options.format = format;
    options.threads = 2;
    options.progress = on_progress;
    options.progress_user = &progress;

    const uint64_t bound = kernpack_pack_bound(image_size, &options);
    uint8_t *p_container = malloc((size_t)bound);
    uint8_t *p_back = malloc(kernpack_unpack_bound(image_size));
    int status = 1;
    uint64_t container_size = 0;
    kernpack_info info;
    kernpack_unpacked unpacked;
    kernpack_status s = KERNPACK_ERROR_NO_MEMORY;
    if (p_container == NULL || p_back == NULL) {
        failed("no memory", s);
    } else if ((s = kernpack_pack(p_container, bound, p_image, image_size, &options,
                                  &container_size)) != KERNPACK_OK) {
        failed("the image did not pack", s);
    } else if (progress.calls == 0 || progress.last != image_size) {
        failed("the progress did not end at the image's size", s);
    } else if ((s = kernpack_inspect(p_container, container_size, NULL, &info)) != KERNPACK_OK) {
        failed("the container is not found again", s);
    } else if (info.format != format || info.header.uncompressed_size != image_size ||
               info.header.adler32 != kernpack_adler32(p_image, image_size)) {
        failed("the header differs from the image", s);
    } else if ((s = kernpack_unpack(p_back, kernpack_unpack_bound(image_size), p_container,
                                    container_size, NULL, &unpacked)) != KERNPACK_OK) {
        failed("the container did not unpack cleanly", s);
    } else if (unpacked.image_size != image_size || memcmp(p_back, p_image, image_size) != 0) {
        failed("the image did not come back", s);
    } else {
        status = 0;
    }
    free(p_back);
    free(p_container);
    return status;
}

int main(void) {
    if (kernpack_version_number() / 10000 != KERNPACK_VERSION_MAJOR) {
        return failed("the library is of another major version", KERNPACK_OK);
    }
    uint8_t *p_image = malloc(image_size);
    if (p_image == NULL) {
        return failed("no memory", KERNPACK_ERROR_NO_MEMORY);
    }
    fill_image(p_image);
    const int status =
        round_trip(p_image, KERNPACK_FORMAT_LZSS) || round_trip(p_image, KERNPACK_FORMAT_LZVN);
    free(p_image);
    if (status == 0) {
        puts("roundtrip: the image came back with its checksum");
    }
    return status;
}
