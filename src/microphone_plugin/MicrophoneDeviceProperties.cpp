/*
 * Answers the audio server's property queries for the single virtual microphone device.
 * microphoneDeviceProperty first uses existsAt to reject selectors asked in a scope or element
 * where they do not exist. It then maps each remaining selector to a fixed number, an object list,
 * a structure, or a reference resolved elsewhere. The running state and the latency come from the
 * caller's snapshot. Selectors the switch does not list get no entry.
 */
#include "microphone_plugin/MicrophoneAudioState.hpp"
#include "microphone_plugin/MicrophonePropertyStructures.hpp"
#include "microphone_plugin/MicrophonePropertyTable.hpp"

namespace quillbridge {

using namespace microphone;

namespace {

using Answer = MicrophonePropertyAnswer;
using Source = MicrophoneReferenceSource;

// The properties that exist in one scope only (or, for the element name, for two elements only).
bool existsAt(const MicrophonePropertyAddress& address) {
    // Selectors not listed here exist in every scope and element.
    switch (address.selector) {
        case selector::safetyOffset:
        case selector::latency:
        case selector::preferredChannelLayout:
        case selector::canBeDefaultDevice:
        case selector::canBeDefaultSystemDevice:
            return address.scope == scope::input;
        case selector::clockIsStable:
        case selector::clockAlgorithm:
            return address.scope == scope::global;
        case selector::elementName:
            // Matches elementName below, which names only elements 0 and 1.
            return address.element <= 1;
        default:
            return true;
    }
}

MicrophoneChannelLayout monoLayout() {
    MicrophoneChannelLayout layout;
    // One channel description, labelled mono, with the tag saying that the descriptions define the
    // layout.
    layout.layoutTag = MicrophoneChannelLayout::tagUseChannelDescriptions;
    layout.numberChannelDescriptions = 1;
    layout.descriptions[0].label = MicrophoneChannelDescription::labelMono;
    return layout;
}

std::string_view elementName(PropertyElement element) {
    switch (element) {
        case 0:
            return "MasterElementName";
        case 1:
            return "MonoElementName";
        default:
            // Not reached from microphoneDeviceProperty, because existsAt rejects the element name
            // above element 1.
            return "UnknownElementName";
    }
}

}  // namespace

std::optional<MicrophonePropertyEntry> microphoneDeviceProperty(const MicrophonePropertyAddress& address,
                                                                const MicrophonePropertySnapshot& snapshot) {
    // One range whose minimum and maximum are both sampleRate, so only that rate is offered.
    static constexpr MicrophoneValueRange sampleRates[] = {{sampleRate, sampleRate}};
    // Lists the two custom selectors, each with microphoneCustomTypePropertyList and 0; the switch
    // below answers both by reference.
    static constexpr MicrophoneCustomPropertyInfo customProperties[] = {
        {selector::diagnostics, microphoneCustomTypePropertyList, 0},
        {selector::audioPacket, microphoneCustomTypePropertyList, 0}};
    if (!existsAt(address)) {
        return std::nullopt;
    }
    switch (address.selector) {
        case selector::baseClass:
            return propertyEntry(Answer::unsigned32(classID::object));
        case selector::objectClass:
            return propertyEntry(Answer::unsigned32(classID::device));
        case selector::owner:
            return propertyEntry(Answer::unsigned32(plugInObjectID));
        case selector::name:
            return propertyEntry(Answer::reference(Source::text, "DeviceName"));
        case selector::manufacturer:
            return propertyEntry(Answer::reference(Source::text, manufacturerName));
        case selector::deviceUID:
            return propertyEntry(Answer::reference(Source::text, microphone::deviceUID));
        case selector::modelUID:
            return propertyEntry(Answer::reference(Source::text, deviceModelUID));
        case selector::transportType:
            return propertyEntry(Answer::unsigned32(fourCharCode("virt")));
        case selector::relatedDevices:
            // The device lists only itself as related.
            return propertyEntry(Answer::objectList({deviceObjectID}));
        case selector::clockDomain:
        case selector::isHidden:
        case selector::safetyOffset:
        case selector::clockIsStable:
        case selector::clockAlgorithm:
            // Five selectors share the answer 0.
            return propertyEntry(Answer::unsigned32(0));
        case selector::isAlive:
        case selector::canBeDefaultDevice:
        case selector::canBeDefaultSystemDevice:
            return propertyEntry(Answer::unsigned32(1));
        case selector::isRunning:
            // Taken from the snapshot rather than fixed, like the latency below, which reports the
            // current target in frames.
            return propertyEntry(Answer::unsigned32(snapshot.running ? 1 : 0));
        case selector::latency:
            return propertyEntry(Answer::unsigned32(snapshot.targetFrames));
        case selector::controlList:
            return propertyEntry(Answer::objectList({}));
        case selector::zeroTimeStampPeriod:
            // The zero-time-stamp period equals the ring's 16384 frames.
            return propertyEntry(Answer::unsigned32(static_cast<std::uint32_t>(microphoneRingFrameCount)));
        case selector::nominalSampleRate:
            return propertyEntry(Answer::float64(sampleRate));
        case selector::availableSampleRates:
            return propertyEntry(Answer::structureList(std::span(sampleRates)));
        case selector::preferredChannelLayout:
            return propertyEntry(Answer::structure(monoLayout()));
        case selector::elementName:
            return propertyEntry(Answer::reference(Source::text, elementName(address.element)));
        case selector::streamList:
        case selector::ownedObjects:
            // The input stream is listed in the global and input scopes; any other scope gets an
            // empty list.
            return propertyEntry(address.scope == scope::global || address.scope == scope::input
                                     ? Answer::objectList({inputStreamObjectID})
                                     : Answer::objectList({}));
        case selector::customPropertyInfoList:
            return propertyEntry(Answer::structureList(std::span(customProperties)));
        case selector::audioPacket:
            return propertyEntry(Answer::reference(Source::emptyData), true);
        case selector::diagnostics:
            return propertyEntry(Answer::reference(Source::diagnostics));
        // Selectors that existsAt accepts but this switch does not list have no entry.
        default:
            return std::nullopt;
    }
}

}  // namespace quillbridge
