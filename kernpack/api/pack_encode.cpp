// SPDX-License-Identifier: MIT
#include "pack_encode.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "codec.h"
#include "container.h"
#include "joined_threads.h"
#include "lzss_parallel.h"
#include "lzvn.h"

// Runs the LZVN or LZSS encoder over an image and turns the end pointer it returns into a status
// and a stream size. A running_job on the stack of encode_payload carries the results:
// run_encoders fills it, either directly or through encoder_thread while tell_progress waits on
// the condition variable. The end pointer and the memory flag are plain fields, so with a second
// thread they may be read only after join_threads.
inline namespace kernpack {

namespace {

constexpr auto progress_interval = std::chrono::milliseconds(100);

// A job under way, shared with the thread that runs the encoders.
struct running_job {
    const payload_job *p_job = nullptr;
    std::atomic<uint32_t> progress{0};
    const uint8_t *p_end = nullptr;
    bool no_memory = false;
    std::mutex lock;
    std::condition_variable wake;
    bool finished = false;
};

void run_encoders(running_job *p_run) {
    const payload_job &job = *p_run->p_job;
    if (job.compress_type == prelink_compress_type_lzvn) {
        lzvn_encode_status status = lzvn_encode_status::done;
        const lzvn_encode_options options = {job.threads, &p_run->progress, &status};
        p_run->p_end =
            compress_lzvn_retrying(job.p_dst, job.sz_dst, job.p_image, job.sz_image, options);
        p_run->no_memory = status == lzvn_encode_status::no_memory;
    } else {
        lzss_encode_status status = lzss_encode_status::done;
        const lzss_encode_options options = {job.threads, nullptr, &p_run->progress, &status};
        p_run->p_end =
            compress_lzss_retrying(job.p_dst, job.sz_dst, job.p_image, job.sz_image, options);
        p_run->no_memory = status == lzss_encode_status::no_memory;
    }
}

void *encoder_thread(void *p_arg) {
    auto *p_run = static_cast<running_job *>(p_arg);
    run_encoders(p_run);
    {
        // Set under the lock, so the waiter cannot miss the wake between testing the flag and
        // going to sleep.
        std::lock_guard<std::mutex> held(p_run->lock);
        p_run->finished = true;
    }
    p_run->wake.notify_all();
    return nullptr;
}

// Until the encoders are done: the count so far, whenever it has grown.
void tell_progress(running_job *p_run) {
    const payload_job &job = *p_run->p_job;
    uint32_t told = 0;
    std::unique_lock<std::mutex> held(p_run->lock);
    while (!p_run->wake.wait_for(held, progress_interval, [&] { return p_run->finished; })) {
        // Relaxed order is enough, as the count is only passed on and no other data is read on the
        // strength of it.
        const uint32_t done = p_run->progress.load(std::memory_order_relaxed);
        // Counts of 0, 500, 500 and 900 make two calls, for 500 and 900.
        if (done > told) {
            told = done;
            // Released for the callback, so a slow one does not keep the encoder thread from
            // setting finished.
            held.unlock();
            job.progress(done, job.sz_image, job.p_progress_user);
            held.lock();
        }
    }
}

}  // namespace

payload_done encode_payload(const payload_job &job) {
    running_job run;
    run.p_job = &job;
    payload_done done{};
    joined_threads thread;
    if (job.progress != nullptr && start_thread(&thread, encoder_thread, &run)) {
        done.adler32 = local_adler32(job.p_image, job.sz_image);
        tell_progress(&run);
        // Needed even after finished is seen: the other thread may still be inside notify_all on
        // the condition variable in this stack frame.
        join_threads(&thread);
    } else {
        run_encoders(&run);
        done.adler32 = local_adler32(job.p_image, job.sz_image);
    }
    if (run.p_end == nullptr) {
        done.status = run.no_memory ? KERNPACK_ERROR_NO_MEMORY : KERNPACK_ERROR_DST_TOO_SMALL;
        return done;
    }
    done.status = KERNPACK_OK;
    done.sz_stream = static_cast<uint32_t>(run.p_end - job.p_dst);
    if (job.progress != nullptr) {
        job.progress(job.sz_image, job.sz_image, job.p_progress_user);
    }
    return done;
}

}  // namespace kernpack
