/*
 * Reads lists of sinks, sink inputs and client properties, and the default sink name, from the
 * sound server, each as one blocking query. list() keeps the caller's convert function and the
 * result vector in a struct on the stack and passes it as userdata to a libpulse list call. Its
 * per-item callback appends converted items until the end-of-list call signals the waiter, which
 * PulseConnection::wait blocks for. Every call needs the connection's lock held, and a failed
 * connection gives nothing rather than a partial list.
 */
#include "platform/linux/pulse/PulseIntrospection.hpp"

#include <pulse/introspect.h>

namespace quillbridge {
namespace {

// Runs a list query (`start` is given the context, the item callback and its userdata), turning each item
// with `convert`; the end of the list wakes the waiter.
template <class Info, class Item, class Start, class Convert>
std::optional<std::vector<Item>> list(const PulseConnection& connection, Start start, Convert convert) {
    // Lives on this frame: wait either sees the list end or cancels the operation before
    // returning.
    struct Listing {
        const PulseConnection* connection;
        Convert convert;
        std::vector<Item> items;
    } listing{&connection, std::move(convert), {}};
    pa_operation* operation = start(
        connection.context(),
        [](pa_context*, const Info* info, int endOfList, void* userdata) {
            auto* listing = static_cast<Listing*>(userdata);
            // The end-of-list call carries no item; it only wakes the waiter.
            if (endOfList != 0 || info == nullptr) {
                listing->connection->signal();
                return;
            }
            // Runs on the loop thread, so convert must not take the lock.
            listing->items.push_back(listing->convert(*info));
        },
        &listing);
    if (!connection.wait(operation)) {
        return std::nullopt;
    }
    return std::move(listing.items);
}

// A missing proplist or key both give null.
const char* propertyValue(const pa_proplist* properties, const std::string& name) {
    return properties != nullptr ? pa_proplist_gets(properties, name.c_str()) : nullptr;
}

}  // namespace

std::optional<std::vector<PulseSinkSummary>> PulseIntrospection::sinks(
    const PulseConnection& connection, const std::vector<std::string>& properties) {
    return list<pa_sink_info, PulseSinkSummary>(
        connection,
        [](pa_context* context, pa_sink_info_cb_t callback, void* userdata) {
            return pa_context_get_sink_info_list(context, callback, userdata);
        },
        [&properties](const pa_sink_info& info) {
            // A sink without a name gets an empty one.
            PulseSinkSummary sink{
                info.index, info.name != nullptr ? info.name : "", info.owner_module, info.mute != 0, {}};
            for (const std::string& property : properties) {
                // Only properties the sink has are stored, so property() returns empty for the
                // rest.
                if (const char* value = propertyValue(info.proplist, property)) {
                    sink.properties.emplace(property, value);
                }
            }
            return sink;
        });
}

std::optional<std::vector<PulseSinkInputSummary>> PulseIntrospection::sinkInputs(
    const PulseConnection& connection) {
    return list<pa_sink_input_info, PulseSinkInputSummary>(
        connection,
        [](pa_context* context, pa_sink_input_info_cb_t callback, void* userdata) {
            return pa_context_get_sink_input_info_list(context, callback, userdata);
        },
        [](const pa_sink_input_info& info) {
            return PulseSinkInputSummary{info.index, info.sink};
        });
}

std::optional<std::vector<std::string>> PulseIntrospection::clientProperties(
    const PulseConnection& connection, const std::string& property) {
    std::optional<std::vector<std::string>> values = list<pa_client_info, std::string>(
        connection,
        [](pa_context* context, pa_client_info_cb_t callback, void* userdata) {
            return pa_context_get_client_info_list(context, callback, userdata);
        },
        [&property](const pa_client_info& info) {
            const char* value = propertyValue(info.proplist, property);
            return std::string(value != nullptr ? value : "");
        });
    if (values) {
        // Clients without the property came back as empty strings and are dropped here. Values
        // "a", missing and "b" give {"a", "b"}. A client whose value is itself empty is dropped
        // too.
        std::erase(*values, std::string());
    }
    return values;
}

std::optional<std::string> PulseIntrospection::defaultSinkName(const PulseConnection& connection) {
    struct Query {
        const PulseConnection* connection;
        std::string name;
    } query{&connection, {}};
    pa_operation* operation = pa_context_get_server_info(
        connection.context(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* query = static_cast<Query*>(userdata);
            // With no default sink the name stays empty.
            if (info != nullptr && info->default_sink_name != nullptr) {
                query->name = info->default_sink_name;
            }
            // The server-info callback comes once, so it always signals.
            query->connection->signal();
        },
        &query);
    if (!connection.wait(operation)) {
        return std::nullopt;
    }
    return query.name;
}

}  // namespace quillbridge
