/*
 * Tests the X11 display waker: against the session's X server it reports woken twice in a row on
 * one waker, and for a display that nothing serves it reports noDisplay.
 */
#include "platform/linux/x11/XcbDisplayWaker.hpp"
#include "support/DesktopServices.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quillbridge {
namespace {

TEST(XcbDisplayWakerTest, WakesTheDisplayOfTheServer) {
    QUILLBRIDGE_NEEDS_DESKTOP_SERVICES(DesktopService::x11);
    XcbDisplayWaker waker;
    EXPECT_EQ(waker.wakeDisplay("Quillbridge Vision Pro connection").kind,
              DisplayWaker::Outcome::Kind::woken);
    // Again on the same connection.
    EXPECT_EQ(waker.wakeDisplay("Quillbridge Vision Pro connection").kind,
              DisplayWaker::Outcome::Kind::woken);
}

TEST(XcbDisplayWakerTest, WithoutADisplayNothingIsDoneAndSaysSo) {
    // No X server is expected on display :97531.
    XcbDisplayWaker waker(":97531");
    EXPECT_EQ(waker.wakeDisplay("x").kind, DisplayWaker::Outcome::Kind::noDisplay);
}

}  // namespace
}  // namespace quillbridge
