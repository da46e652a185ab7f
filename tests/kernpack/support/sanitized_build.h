// SPDX-License-Identifier: MIT
// Whether the tests run under a sanitizer: there, runs that limit the
// address space or need gigabytes are skipped (the sanitizers reserve huge
// address ranges), and the large inputs give way to smaller ones.
#pragma once

#if defined(KERNPACK_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif
#else
inline constexpr bool sanitized_build = false;
#endif
