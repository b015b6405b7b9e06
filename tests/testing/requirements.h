#pragma once
// What a test needs from the machine: a desktop session, programs on PATH.
// Where it is missing the test is skipped on a developer's machine and fails
// in CI, where every test must run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara::testing {

// Whether CI is set (to anything but "").
bool in_ci();

// The programs of `programs` that are not on PATH, joined by ", " ("" when all are).
std::string missing_programs(const std::vector<std::string>& programs);

}  // namespace kelvara::testing

// Skips the test (fails it in CI) unless `condition` holds; `what` (anything
// that streams) says what is missing and where to get it.
#define KELVARA_NEEDS(condition, what)                                                                   \
    do {                                                                                                 \
        if (!(condition)) {                                                                              \
            if (::kelvara::testing::in_ci()) FAIL() << what << " (CI is set: every test must run)";      \
            GTEST_SKIP() << what;                                                                        \
        }                                                                                                \
    } while (0)

// Skips the test (fails it in CI) unless every program named is on PATH (the
// names, or one std::vector<std::string> of them).
#define KELVARA_NEEDS_PROGRAMS(...)                                                                      \
    do {                                                                                                 \
        const std::string kelvara_missing_ =                                                             \
            ::kelvara::testing::missing_programs(std::vector<std::string>{__VA_ARGS__});                 \
        KELVARA_NEEDS(kelvara_missing_.empty(), kelvara_missing_ << " missing: run scripts/setup");      \
    } while (0)
