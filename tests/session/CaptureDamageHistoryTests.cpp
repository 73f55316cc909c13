#include "session/CaptureDamageHistory.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace quillbridge {
namespace {

TEST(CaptureDamageHistoryTest, TellsWhatChangedBetweenKeptFramesOrThatItCannot) {
    CaptureDamageHistory history(4);
    const std::uint64_t first = history.record(std::nullopt);
    const std::uint64_t second = history.record(std::vector<PixelRect>{{1, 2, 3, 4}});
    const std::uint64_t third = history.record(std::vector<PixelRect>{});
    const std::uint64_t fourth = history.record(std::vector<PixelRect>{{5, 6, 7, 8}, {9, 9, 1, 1}});
    ASSERT_EQ(second, first + 1);

    EXPECT_EQ(history.changedBetween(second, second), std::vector<PixelRect>{});
    // Over frames in between, whoever asks never saw.
    EXPECT_EQ(history.changedBetween(first, fourth),
              (std::vector<PixelRect>{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 9, 1, 1}}));
    EXPECT_EQ(history.changedBetween(second, third), std::vector<PixelRect>{});
    // The first frame changed everything, an order backwards and a frame not yet recorded are unknown.
    EXPECT_EQ(history.changedBetween(first - 1, second), std::nullopt);
    EXPECT_EQ(history.changedBetween(fourth, second), std::nullopt);
    EXPECT_EQ(history.changedBetween(third, fourth + 1), std::nullopt);

    // Frame 1 is no longer kept, but a picture of it needs only frames 2 to 5; frame 2 is what a picture of
    // frame 1 cannot do without.
    const std::uint64_t fifth = history.record(std::vector<PixelRect>{{0, 0, 2, 2}});
    EXPECT_EQ(history.changedBetween(first, fifth),
              (std::vector<PixelRect>{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 9, 1, 1}, {0, 0, 2, 2}}));
    const std::uint64_t sixth = history.record(std::vector<PixelRect>{});
    EXPECT_EQ(history.changedBetween(first, sixth), std::nullopt);
    EXPECT_EQ(history.changedBetween(second, sixth),
              (std::vector<PixelRect>{{5, 6, 7, 8}, {9, 9, 1, 1}, {0, 0, 2, 2}}));
}

TEST(CaptureDamageHistoryTest, TooManyRectanglesCountAsEverything) {
    CaptureDamageHistory history;
    const std::vector<PixelRect> half(CaptureDamageHistory::maximumRectangles / 2 + 1, PixelRect{0, 0, 1, 1});
    const std::vector<PixelRect> tooMany(CaptureDamageHistory::maximumRectangles + 1, PixelRect{0, 0, 1, 1});
    const std::uint64_t start = history.record(std::nullopt);
    const std::uint64_t one = history.record(half);
    const std::uint64_t two = history.record(half);
    const std::uint64_t three = history.record(tooMany);
    EXPECT_EQ(history.changedBetween(start, one), half);
    // Each frame within the limit, together over it.
    EXPECT_EQ(history.changedBetween(start, two), std::nullopt);
    EXPECT_EQ(history.changedBetween(two, three), std::nullopt);
}

}  // namespace
}  // namespace quillbridge
