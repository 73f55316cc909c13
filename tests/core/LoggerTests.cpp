/*
 * Tests for the logging layer. They check that makeLogMessage joins its arguments as text and that
 * privateValue is redacted unless QUILLBRIDGE_LOG_PRIVATE is exactly "1". They also check that
 * every level reaches the installed sink with subsystem and category, that ScopedLogCapture nests,
 * the stderr line format and the stderr default, and that the level threshold drops calls before
 * their arguments are formatted. Each test installs its own capture or sink and restores the
 * previous one, so no test leaves logging state for the next.
 */
#include "core/Logger.hpp"
#include "support/FormatCounter.hpp"
#include "support/ScopedEnvironment.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillbridge {
namespace {

// The cases cover a std::string, a negative integer, a uint8_t, a bool, a string_view and no
// arguments at all. The uint8_t is written as the number "2", not as a character, the bool as
// "true", and an empty call gives an empty string.
TEST(LoggerTests, ArgumentsAreConcatenatedAsText) {
    std::uint8_t kind = 2;
    std::string text = "idle timeout";
    std::string_view view = "view";
    struct Case {
        std::string message;
        std::string expected;
    };
    for (const auto& [message, expected] : {
             Case{makeLogMessage("QUIC transport failed: ", text), "QUIC transport failed: idle timeout"},
             Case{makeLogMessage("VTCompressionSessionCreate failed with status ", -12902),
                  "VTCompressionSessionCreate failed with status -12902"},
             Case{makeLogMessage("kind ", kind, ", key frame ", true, ", ", view),
                  "kind 2, key frame true, view"},
             Case{makeLogMessage(), ""},
         }) {
        EXPECT_EQ(message, expected);
    }
}

// Only the exact value "1" turns private logging on. Unset, "0" and "true" all redact both the
// string and the integer to "<private>".
TEST(LoggerTests, PrivateValuesAreRedactedUnlessPrivateLoggingIsEnabled) {
    struct Case {
        const char* environment;
        std::string expected;
    };
    for (const auto& [environment, expected] : {Case{nullptr, "Paired with <private> (code <private>)"},
                                                Case{"0", "Paired with <private> (code <private>)"},
                                                Case{"true", "Paired with <private> (code <private>)"},
                                                Case{"1", "Paired with Living Room (code 123456)"}}) {
        // A null value stands for an unset variable, as the failure label below shows. The
        // variable holds for this iteration only.
        ScopedEnvironment variable("QUILLBRIDGE_LOG_PRIVATE", environment);
        ScopedLogCapture capture;
        Logger logger{"PairedPeerStore"};
        logger.info("Paired with ", privateValue(std::string("Living Room")), " (code ", privateValue(123456),
                    ")");
        EXPECT_EQ(capture.messages("PairedPeerStore"), std::vector<std::string>{expected})
            << (environment ? environment : "unset");
    }
}

// A Logger given only a category gets the subsystem "Quillbridge". A second constructor argument
// replaces it.
TEST(LoggerTests, EachLevelReachesTheSinkWithSubsystemAndCategory) {
    ScopedLogCapture capture;
    Logger logger{"GeneratedTLSIdentity"};
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.error("e");
    logger.fault("f");
    Logger{"Other", "com.example.other"}.info("x");

    auto records = capture.records();
    // ASSERT stops the test before records is indexed if the count is wrong.
    ASSERT_EQ(records.size(), 6u);
    std::vector<std::pair<LogLevel, std::string>> expected{{LogLevel::debug, "d"},
                                                           {LogLevel::info, "i"},
                                                           {LogLevel::notice, "n"},
                                                           {LogLevel::error, "e"},
                                                           {LogLevel::fault, "f"}};
    for (std::size_t index = 0; index < expected.size(); ++index) {
        // LogRecord fields run subsystem, category, level, message, and the capture keeps records
        // in call order.
        EXPECT_EQ(records[index], (LogRecord{"Quillbridge", "GeneratedTLSIdentity", expected[index].first,
                                             expected[index].second}));
    }
    EXPECT_EQ(records.back(), (LogRecord{"com.example.other", "Other", LogLevel::info, "x"}));
    // messages filters by category, so a category that never logged yields an empty list.
    EXPECT_TRUE(capture.messages("Nobody").empty());
}

// While the inner capture lives it takes every message. Once it is gone the outer sink is back,
// and the outer capture never saw "inner".
TEST(LoggerTests, CapturesNestAndRestoreThePreviousSink) {
    ScopedLogCapture outer;
    Logger logger{"AppActivation"};
    {
        ScopedLogCapture inner;
        logger.info("inner");
        EXPECT_EQ(inner.messages("AppActivation"), std::vector<std::string>{"inner"});
    }
    logger.info("outer");
    EXPECT_EQ(outer.messages("AppActivation"), std::vector<std::string>{"outer"});
    outer.clear();
    EXPECT_TRUE(outer.records().empty());
}

// Lines read "[subsystem:category] level: message". An empty message keeps the trailing space, and
// colons inside the message are left as they are.
TEST(LoggerTests, StderrLinesNameSubsystemCategoryAndLevel) {
    struct Case {
        LogRecord record;
        std::string line;
    };
    for (const auto& [record, line] : {
             Case{{"Quillbridge", "PersonaCameraFeeder", LogLevel::error, "Feeder stalled"},
                  "[Quillbridge:PersonaCameraFeeder] error: Feeder stalled"},
             Case{{"Quillbridge", "AppActivation", LogLevel::fault, ""},
                  "[Quillbridge:AppActivation] fault: "},
             Case{{"Quillbridge", "X", LogLevel::notice, "a: b"}, "[Quillbridge:X] notice: a: b"},
         }) {
        EXPECT_EQ(formatLogLine(record), line);
    }

    // StderrLogSink writes to any FILE*. A temporary file lets the test read the output back. The
    // debug record is written too, so the sink itself applies no threshold.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    StderrLogSink sink(file);
    sink.write({"Quillbridge", "PairedPeerStore", LogLevel::info, "Loaded 2 peers"});
    sink.write({"Quillbridge", "PairedPeerStore", LogLevel::debug, "done"});
    // The writes leave the position at the end, so the file must be rewound before it is read.
    std::rewind(file);
    char buffer[256] = {};
    // At most 255 bytes are read, and only the bytes read are turned into the string.
    std::size_t length = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    EXPECT_EQ(
        std::string(buffer, length),
        "[Quillbridge:PairedPeerStore] info: Loaded 2 peers\n[Quillbridge:PairedPeerStore] debug: done\n");
}

// installLogSink returns the sink it replaces, and a null sink makes Logger write to stderr. The
// previous sink is put back before the assertion, so a failure cannot leave stderr installed. With
// private logging not enabled, "secret" is redacted.
TEST(LoggerTests, DefaultDestinationIsStderr) {
    auto previous = installLogSink(nullptr);
    testing::internal::CaptureStderr();
    Logger{"AppActivation"}.notice("Activated with ", privateValue("secret"));
    std::string written = testing::internal::GetCapturedStderr();
    installLogSink(previous);
    EXPECT_EQ(written, "[Quillbridge:AppActivation] notice: Activated with <private>\n");
}

// Each level is logged twice: once through its named method with a FormatCounter, and once through
// log with plain text. For a threshold of notice, notice, error and fault each give two records (6
// in all), and only those three counters are formatted.
TEST(LoggerTests, TheThresholdDropsLowerLevelsBeforeFormattingThem) {
    constexpr LogLevel levels[] = {LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::error,
                                   LogLevel::fault};
    // fault is not tried as a threshold, because setting it is clamped to error, as the last test
    // shows.
    for (auto threshold : {LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::error}) {
        // The capture sets the threshold for its own scope.
        ScopedLogCapture capture(threshold);
        Logger logger{"QuicTransport"};
        int formatted = 0;
        for (auto level : levels) {
            switch (level) {
                case LogLevel::debug:
                    logger.debug(FormatCounter{&formatted});
                    break;
                case LogLevel::info:
                    logger.info(FormatCounter{&formatted});
                    break;
                case LogLevel::notice:
                    logger.notice(FormatCounter{&formatted});
                    break;
                case LogLevel::error:
                    logger.error(FormatCounter{&formatted});
                    break;
                case LogLevel::fault:
                    logger.fault(FormatCounter{&formatted});
                    break;
            }
            logger.log(level, "direct");
        }
        std::vector<LogLevel> expected;
        for (auto level : levels) {
            // This relies on LogLevel ordering debug < info < notice < error < fault.
            if (level >= threshold) {
                expected.push_back(level);
                expected.push_back(level);
            }
        }
        std::vector<LogLevel> seen;
        for (const auto& record : capture.records())
            seen.push_back(record.level);
        EXPECT_EQ(seen, expected) << logLevelName(threshold);
        // Only the named calls carry a counter, so the format count is half the records kept.
        EXPECT_EQ(formatted, static_cast<int>(expected.size() / 2)) << logLevelName(threshold);
    }
}

// Level names are matched without regard to case ("NOTICE"). "fault" is clamped to error so faults
// always pass. An unset, empty, unknown or space-padded value gives info.
TEST(LoggerTests, TheEnvironmentChoosesTheThresholdAndFaultsAlwaysPass) {
    struct Case {
        const char* value;
        LogLevel threshold;
    };
    for (const auto& [value, threshold] : {
             Case{nullptr, LogLevel::info},
             Case{"debug", LogLevel::debug},
             Case{"info", LogLevel::info},
             Case{"NOTICE", LogLevel::notice},
             Case{"error", LogLevel::error},
             Case{"fault", LogLevel::error},
             Case{"verbose", LogLevel::info},
             Case{"", LogLevel::info},
             Case{"debug ", LogLevel::info},
         }) {
        ScopedEnvironment variable("QUILLBRIDGE_LOG_LEVEL", value);
        EXPECT_EQ(logLevelThresholdFromEnvironment(), threshold) << (value ? value : "unset");
    }
    ScopedLogCapture capture(LogLevel::error);
    // setLogLevelThreshold returns the previous threshold, and asking for fault leaves error in
    // place.
    EXPECT_EQ(setLogLevelThreshold(LogLevel::fault), LogLevel::error);
    EXPECT_EQ(logLevelThreshold(), LogLevel::error);
    EXPECT_TRUE(isLogLevelEnabled(LogLevel::fault));
    EXPECT_FALSE(isLogLevelEnabled(LogLevel::notice));
}

}  // namespace
}  // namespace quillbridge
