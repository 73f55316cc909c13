#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace quillbridge {

// Whether this run promises every service, helper program and tool the tests use: scripts/test sets
// QUILLBRIDGE_REQUIRE_SERVICES=1 once install-deps has run, and then a missing one is a fault of the run.
inline bool servicesAreRequired() {
    const char* required = std::getenv("QUILLBRIDGE_REQUIRE_SERVICES");
    return required != nullptr && std::string_view(required) == "1";
}

// How a test that cannot have what it needs ends: skipped, or failed when services are required.
inline ::testing::TestPartResult::Type missingServiceOutcome() {
    return servicesAreRequired() ? ::testing::TestPartResult::kFatalFailure
                                 : ::testing::TestPartResult::kSkip;
}

}  // namespace quillbridge

// Ends the test (or its SetUp) because a service, helper program or tool it needs is missing: like
// GTEST_SKIP() when services are optional, a fatal failure under QUILLBRIDGE_REQUIRE_SERVICES=1. Takes a
// reason with <<.
#define QUILLBRIDGE_MISSING_SERVICE() \
    return GTEST_MESSAGE_("Missing service: ", ::quillbridge::missingServiceOutcome())
