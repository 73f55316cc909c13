/*
 * Answers property queries for the four fixed objects, plug-in, box, device and input stream. Each
 * query turns an object ID and a property address into an entry: the value plus whether it is
 * settable and whether it needs a qualifier. microphoneProperty dispatches on the object ID to one
 * table per object, and each table switches on the selector and returns nothing for a selector it
 * lacks. Values that change at runtime come from the snapshot passed in, so one query sees one
 * consistent state. Fixed and list values carry their bytes, while reference answers only say
 * which text or source the object is built from.
 */
#include "microphone_plugin/MicrophonePropertyTable.hpp"

#include <vector>

#include "microphone_plugin/MicrophonePropertyStructures.hpp"

namespace quillbridge {

using namespace microphone;

// A reference answer is one pointer wide whatever its text. Other forms are item size times count:
// n items of s bytes give n·s, so an empty object list is zero bytes.
std::uint32_t MicrophonePropertyAnswer::byteCount() const {
    return form == MicrophoneAnswerForm::reference ? sizeof(void*) : itemByteCount * itemCount;
}

// The initializer list's storage lives only for the full expression, but items copies the IDs into
// the answer's own bytes, so the answer keeps no pointer into it.
MicrophonePropertyAnswer MicrophonePropertyAnswer::objectList(
    std::initializer_list<MicrophoneObjectID> objects) {
    return structureList(std::span(objects.begin(), objects.size()));
}

// No object is created here; the answer carries the source and a view of the text. That view must
// still be valid when the answer is written out, and every call in this file passes a literal or a
// named constant.
MicrophonePropertyAnswer MicrophonePropertyAnswer::reference(MicrophoneReferenceSource source,
                                                             std::string_view text) {
    MicrophonePropertyAnswer answer;
    answer.form = MicrophoneAnswerForm::reference;
    answer.itemByteCount = sizeof(void*);
    answer.referenceSource = source;
    answer.text = text;
    return answer;
}

// Accepts only a qualifier exactly one pointer wide. The pointer is copied out with memcpy, so the
// qualifier buffer need not be aligned, and only a non-null string object yields text.
std::optional<std::string_view> microphoneQualifierText(std::uint32_t qualifierDataSize,
                                                        const void* qualifierData) {
    if (qualifierDataSize != sizeof(void*) || qualifierData == nullptr) {
        return std::nullopt;
    }
    const MicrophonePropertyObject* object = nullptr;
    std::memcpy(&object, qualifierData, sizeof(object));
    if (object == nullptr || object->kind() != MicrophonePropertyObject::Kind::string) {
        return std::nullopt;
    }
    return object->text();
}

// The box is listed at all times. The device appears in the device and owned lists, and UID
// translation to it succeeds, only while the snapshot says the box is acquired.
std::optional<MicrophonePropertyEntry> microphonePlugInProperty(
    const MicrophonePropertyAddress& address, const MicrophonePropertySnapshot& snapshot,
    std::optional<std::string_view> qualifierText) {
    using Answer = MicrophonePropertyAnswer;
    using Source = MicrophoneReferenceSource;
    // Describes the plug-in's single custom property with its value type and qualifier type; the
    // info list answer holds this one item.
    static constexpr MicrophoneCustomPropertyInfo customProperties[] = {
        {selector::plugInCustomProperty, microphoneCustomTypeString, microphoneCustomTypePropertyList}};
    switch (address.selector) {
        case selector::baseClass:
            return propertyEntry(Answer::unsigned32(classID::object));
        case selector::objectClass:
            return propertyEntry(Answer::unsigned32(classID::plugIn));
        case selector::owner:
            // The plug-in has no owner, so it reports the unknown object ID.
            return propertyEntry(Answer::unsigned32(unknownObjectID));
        case selector::manufacturer:
            return propertyEntry(Answer::reference(Source::text, manufacturerName));
        case selector::resourceBundle:
            return propertyEntry(Answer::reference(Source::text, ""));
        case selector::boxList:
            return propertyEntry(Answer::objectList({boxObjectID}));
        case selector::deviceList:
            return propertyEntry(snapshot.boxAcquired ? Answer::objectList({deviceObjectID})
                                                      : Answer::objectList({}));
        case selector::ownedObjects:
            return propertyEntry(snapshot.boxAcquired ? Answer::objectList({boxObjectID, deviceObjectID})
                                                      : Answer::objectList({boxObjectID}));
        // Both translations need a qualifier naming a UID. A missing or non-string qualifier
        // arrives as nullopt, compares unequal, and yields the unknown object ID.
        case selector::translateUIDToBox:
            return propertyEntry(
                Answer::unsigned32(qualifierText == microphone::boxUID ? boxObjectID : unknownObjectID),
                false, true);
        case selector::translateUIDToDevice:
            return propertyEntry(
                Answer::unsigned32(snapshot.boxAcquired && qualifierText == microphone::deviceUID
                                       ? deviceObjectID
                                       : unknownObjectID),
                false, true);
        case selector::customPropertyInfoList:
            return propertyEntry(Answer::structureList(std::span(customProperties)));
        // Marked settable and needing a qualifier, but the value read back is a fixed text
        // whatever the qualifier.
        case selector::plugInCustomProperty:
            return propertyEntry(
                Answer::reference(Source::text, "QuillbridgeMicrophone PlugIn Custom Property"), true, true);
        default:
            return std::nullopt;
    }
}

// Most box properties are constants; only acquired and the device list follow the snapshot.
std::optional<MicrophonePropertyEntry> microphoneBoxProperty(const MicrophonePropertyAddress& address,
                                                             const MicrophonePropertySnapshot& snapshot) {
    using Answer = MicrophonePropertyAnswer;
    using Source = MicrophoneReferenceSource;
    switch (address.selector) {
        case selector::baseClass:
            return propertyEntry(Answer::unsigned32(classID::object));
        case selector::objectClass:
            return propertyEntry(Answer::unsigned32(classID::box));
        case selector::owner:
            return propertyEntry(Answer::unsigned32(plugInObjectID));
        case selector::boxUID:
            return propertyEntry(Answer::reference(Source::text, microphone::boxUID));
        case selector::transportType:
            return propertyEntry(Answer::unsigned32(fourCharCode("virt")));
        case selector::hasAudio:
            return propertyEntry(Answer::unsigned32(1));
        case selector::hasVideo:
        case selector::hasMIDI:
        case selector::isProtected:
        case selector::acquisitionFailed:
            return propertyEntry(Answer::unsigned32(0));
        case selector::identify:
            // Settable, but it reads as 0 in this table.
            return propertyEntry(Answer::unsigned32(0), true);
        case selector::acquired:
            return propertyEntry(Answer::unsigned32(snapshot.boxAcquired ? 1 : 0), true);
        case selector::boxDeviceList:
            return propertyEntry(snapshot.boxAcquired ? Answer::objectList({deviceObjectID})
                                                      : Answer::objectList({}));
        case selector::name:
            // The box name is the only box reference taken from driver state rather than from text
            // here, which is why it can be set and then read back.
            return propertyEntry(Answer::reference(Source::boxName), true);
        case selector::modelName:
            return propertyEntry(Answer::reference(Source::text, deviceName));
        case selector::manufacturer:
            return propertyEntry(Answer::reference(Source::text, manufacturerName));
        case selector::serialNumber:
            return propertyEntry(Answer::reference(Source::text, "00000001"));
        case selector::firmwareVersion:
            return propertyEntry(Answer::reference(Source::text, "1.0"));
        case selector::ownedObjects:
            return propertyEntry(Answer::objectList({}));
        default:
            return std::nullopt;
    }
}

// The stream is owned by the device and answers virtual and physical formats with the same
// structure. Only the active flag depends on the snapshot.
std::optional<MicrophonePropertyEntry> microphoneStreamProperty(const MicrophonePropertyAddress& address,
                                                                const MicrophonePropertySnapshot& snapshot) {
    using Answer = MicrophonePropertyAnswer;
    using Source = MicrophoneReferenceSource;
    // The rate range's minimum and maximum are both the fixed sample rate, so the stream offers
    // exactly one rate, and one ranged format serves both the virtual and physical lists.
    static constexpr MicrophoneStreamRangedDescription rangedFormats[] = {
        {microphoneStreamFormat(), {microphone::sampleRate, microphone::sampleRate}}};
    switch (address.selector) {
        case selector::baseClass:
            return propertyEntry(Answer::unsigned32(classID::object));
        case selector::objectClass:
            return propertyEntry(Answer::unsigned32(classID::stream));
        case selector::owner:
            return propertyEntry(Answer::unsigned32(deviceObjectID));
        case selector::name:
            return propertyEntry(Answer::reference(Source::text, "InputStreamName"));
        case selector::direction:
        case selector::startingChannel:
            return propertyEntry(Answer::unsigned32(1));
        case selector::terminalType:
            return propertyEntry(Answer::unsigned32(fourCharCode("micr")));
        case selector::latency:
            return propertyEntry(Answer::unsigned32(0));
        case selector::ownedObjects:
            return propertyEntry(Answer::objectList({}));
        case selector::isActive:
            // Settable; it reports the snapshot's active flag.
            return propertyEntry(Answer::unsigned32(snapshot.streamActive ? 1 : 0), true);
        case selector::virtualFormat:
        case selector::physicalFormat:
            return propertyEntry(Answer::structure(microphoneStreamFormat()));
        case selector::availableVirtualFormats:
        case selector::availablePhysicalFormats:
            return propertyEntry(Answer::structureList(std::span(rangedFormats)));
        default:
            return std::nullopt;
    }
}

// Treats every ID from plugInObjectID through inputStreamObjectID as existing, so this check stays
// right only while the object IDs sit in that one contiguous range.
bool microphoneObjectExists(MicrophoneObjectID objectID) {
    return objectID >= plugInObjectID && objectID <= inputStreamObjectID;
}

// An unknown object and an unknown selector both give nothing, so callers use
// microphoneObjectExists to tell the two apart.
std::optional<MicrophonePropertyEntry> microphoneProperty(MicrophoneObjectID objectID,
                                                          const MicrophonePropertyAddress& address,
                                                          const MicrophonePropertySnapshot& snapshot,
                                                          std::optional<std::string_view> qualifierText) {
    switch (objectID) {
        case plugInObjectID:
            return microphonePlugInProperty(address, snapshot, qualifierText);
        case boxObjectID:
            return microphoneBoxProperty(address, snapshot);
        case deviceObjectID:
            return microphoneDeviceProperty(address, snapshot);
        case inputStreamObjectID:
            return microphoneStreamProperty(address, snapshot);
        default:
            return std::nullopt;
    }
}

}  // namespace quillbridge
