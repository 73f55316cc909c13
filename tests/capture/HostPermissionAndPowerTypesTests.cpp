/*
 * Checks two small host types: each mandatory permission issue must map to and from its raw string
 * in declaration order and carry a fixed alert title and message, and a sleep delay release token
 * must run its callback exactly once whether it is released explicitly, destroyed after moves, or
 * overwritten.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture/MandatoryPermissionIssue.hpp"
#include "capture/SleepDelayRelease.hpp"

namespace quillbridge {
namespace {

TEST(MandatoryPermissionIssueTest, RawValuesRoundTripInDeclarationOrder) {
    const char* expected[] = {"screenAndAudioCapture", "localNetwork", "syntheticInput"};
    // Indexing expected by the loop position checks the order of allMandatoryPermissionIssues, not
    // just its contents.
    for (std::size_t index = 0; index < allMandatoryPermissionIssues.size(); ++index) {
        MandatoryPermissionIssue issue = allMandatoryPermissionIssues[index];
        EXPECT_EQ(rawValue(issue), expected[index]);
        EXPECT_EQ(mandatoryPermissionIssueFromRawValue(expected[index]), issue);
    }
    // Lookup is exact: the empty string, a different case, a trailing space and an unknown name
    // all give no issue.
    for (const char* other : {"", "ScreenAndAudioCapture", "localNetwork ", "accessibility"}) {
        EXPECT_EQ(mandatoryPermissionIssueFromRawValue(other), std::nullopt) << other;
    }
}

TEST(MandatoryPermissionIssueTest, AlertTexts) {
    EXPECT_EQ(mandatoryPermissionIssueTitle(MandatoryPermissionIssue::screenAndAudioCapture),
              "Screen & System Audio Permission Required");
    EXPECT_EQ(mandatoryPermissionIssueTitle(MandatoryPermissionIssue::localNetwork),
              "Local Network Permission Required");
    EXPECT_EQ(mandatoryPermissionIssueTitle(MandatoryPermissionIssue::syntheticInput),
              "Accessibility Permission Required");
    // The apostrophe is the typographic right single quotation mark.
    EXPECT_EQ(
        mandatoryPermissionIssueMessage(MandatoryPermissionIssue::screenAndAudioCapture),
        "Screen & System Audio Recording access is required to stream this computer\xE2\x80\x99s display and "
        "audio. Log in to an X11 session with a running sound server to continue.");
    EXPECT_EQ(
        mandatoryPermissionIssueMessage(MandatoryPermissionIssue::localNetwork),
        "Quillbridge Host needs Local Network access (Avahi) so your Vision Pro can find and connect to this "
        "computer.");
    EXPECT_EQ(mandatoryPermissionIssueMessage(MandatoryPermissionIssue::syntheticInput),
              "Accessibility access is required so your Vision Pro can control this computer. Enable the X "
              "server\xE2\x80\x99s XTEST extension to continue.");
}

TEST(SleepDelayReleaseTest, ReleasesExactlyOnceWhicheverWayItEnds) {
    int releases = 0;
    {
        SleepDelayRelease token([&] { ++releases; });
        EXPECT_TRUE(token.isPending());
        // The second release does nothing, and neither does destruction afterwards: the count
        // checked after the scope is 1.
        token.release();
        token.release();
        EXPECT_FALSE(token.isPending());
    }
    EXPECT_EQ(releases, 1);

    {
        SleepDelayRelease token([&] { ++releases; });
        // The pending release passes from token to moved to assigned; only the last holder
        // releases, at scope end, taking the count from 1 to 2.
        SleepDelayRelease moved = std::move(token);
        SleepDelayRelease assigned;
        assigned = std::move(moved);
        EXPECT_EQ(releases, 1);
    }
    EXPECT_EQ(releases, 2);

    {
        SleepDelayRelease first([&] { ++releases; });
        SleepDelayRelease second([&] { releases += 10; });
        first = std::move(second);  // The replaced token releases at once.
        EXPECT_EQ(releases, 3);
    }
    // The callback moved in from second runs when first is destroyed: 3 + 10 = 13.
    EXPECT_EQ(releases, 13);
    // A default-constructed token holds no callback, so it is never pending.
    EXPECT_FALSE(SleepDelayRelease().isPending());
}

}  // namespace
}  // namespace quillbridge
