#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/pulse/PulseConnection.hpp"

namespace quillbridge {

struct PulseSinkSummary {
    std::uint32_t index = 0;
    std::string name;
    // The module that made the sink; PA_INVALID_INDEX when none did.
    std::uint32_t ownerModule = 0;
    bool muted = false;
    // The values of the properties the caller asked for that the sink has, by name.
    std::map<std::string, std::string> properties;

    // The value of a property the caller asked for, empty when the sink does not have it.
    std::string property(const std::string& name) const {
        auto found = properties.find(name);
        return found != properties.end() ? found->second : std::string();
    }
};

struct PulseSinkInputSummary {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
};

// What the sound server holds, asked with the connection's lock held and waited for (never on the loop's
// thread). Nothing when the connection failed.
class PulseIntrospection {
public:
    // Every sink, in the server's order, each with the values it has of the named properties.
    static std::optional<std::vector<PulseSinkSummary>> sinks(
        const PulseConnection& connection, const std::vector<std::string>& properties = {});
    static std::optional<std::vector<PulseSinkInputSummary>> sinkInputs(const PulseConnection& connection);
    // The values of a property among the server's clients (the connected programs), of those that have it.
    static std::optional<std::vector<std::string>> clientProperties(const PulseConnection& connection,
                                                                    const std::string& property);
    // The default sink's name, empty when there is none.
    static std::optional<std::string> defaultSinkName(const PulseConnection& connection);
};

}  // namespace quillbridge
