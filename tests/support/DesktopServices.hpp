#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "support/MissingService.hpp"

namespace quillbridge {

// The services tests/support/run-desktop-services.sh starts, as its environment announces them.
enum class DesktopService {
    x11,          // --x11 (QUILLBRIDGE_TEST_X11)
    soundServer,  // --pulse or --pipewire (QUILLBRIDGE_TEST_PULSE)
    pulseAudio,   // --pulse itself (QUILLBRIDGE_TEST_PULSE_PID)
};

// The first of `services` that is not there, said as what the test needs; nothing when all are there.
inline std::optional<std::string_view> missingDesktopService(std::initializer_list<DesktopService> services) {
    for (const DesktopService service : services) {
        switch (service) {
            case DesktopService::x11:
                if (std::getenv("QUILLBRIDGE_TEST_X11") == nullptr)
                    return "the private X server of tests/support/run-desktop-services.sh --x11";
                break;
            case DesktopService::soundServer:
                if (std::getenv("QUILLBRIDGE_TEST_PULSE") == nullptr)
                    return "the private sound server of tests/support/run-desktop-services.sh --pulse or "
                           "--pipewire";
                break;
            case DesktopService::pulseAudio:
                if (std::getenv("QUILLBRIDGE_TEST_PULSE_PID") == nullptr)
                    return "the private PulseAudio of tests/support/run-desktop-services.sh --pulse";
                break;
        }
    }
    return std::nullopt;
}

}  // namespace quillbridge

// Ends the test (or its SetUp) as QUILLBRIDGE_MISSING_SERVICE does unless every one of the given
// DesktopService values is there: QUILLBRIDGE_NEEDS_DESKTOP_SERVICES(DesktopService::x11);
#define QUILLBRIDGE_NEEDS_DESKTOP_SERVICES(...)                                                            \
    if (const auto quillbridgeMissingDesktopService = ::quillbridge::missingDesktopService({__VA_ARGS__}); \
        !quillbridgeMissingDesktopService) {                                                               \
    } else                                                                                                 \
        QUILLBRIDGE_MISSING_SERVICE() << "needs " << *quillbridgeMissingDesktopService
