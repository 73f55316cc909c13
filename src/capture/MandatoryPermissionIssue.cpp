/*
 * Maps each MandatoryPermissionIssue to a raw string key and to a user-facing title and message,
 * and parses a raw key back into an issue.
 */
#include "capture/MandatoryPermissionIssue.hpp"

namespace quillbridge {

std::string_view rawValue(MandatoryPermissionIssue issue) {
    switch (issue) {
        case MandatoryPermissionIssue::screenAndAudioCapture:
            return "screenAndAudioCapture";
        case MandatoryPermissionIssue::localNetwork:
            return "localNetwork";
        case MandatoryPermissionIssue::syntheticInput:
            return "syntheticInput";
    }
    // Reached only for a value outside the listed enumerators, which yields an empty view.
    return {};
}

std::optional<MandatoryPermissionIssue> mandatoryPermissionIssueFromRawValue(std::string_view text) {
    // Parses by a linear search that compares against rawValue, so parsing and rawValue cannot
    // drift apart. The match is exact and case-sensitive, and text matching no entry gives
    // nullopt.
    for (MandatoryPermissionIssue issue : allMandatoryPermissionIssues) {
        if (rawValue(issue) == text) {
            return issue;
        }
    }
    return std::nullopt;
}

std::string_view mandatoryPermissionIssueTitle(MandatoryPermissionIssue issue) {
    switch (issue) {
        case MandatoryPermissionIssue::screenAndAudioCapture:
            // Every returned view points at a string literal, so it stays valid for the whole run.
            return "Screen & System Audio Permission Required";
        case MandatoryPermissionIssue::localNetwork:
            return "Local Network Permission Required";
        case MandatoryPermissionIssue::syntheticInput:
            return "Accessibility Permission Required";
    }
    // Same fallback as rawValue for a value outside the enumerators.
    return {};
}

std::string_view mandatoryPermissionIssueMessage(MandatoryPermissionIssue issue) {
    switch (issue) {
        case MandatoryPermissionIssue::screenAndAudioCapture:
            return "Screen & System Audio Recording access is required to stream this computer\u2019s "
                   "display and audio. Log in to an X11 session with a running sound server to continue.";
        case MandatoryPermissionIssue::localNetwork:
            return "Quillbridge Host needs Local Network access (Avahi) so your Vision Pro can find and "
                   "connect to this computer.";
        case MandatoryPermissionIssue::syntheticInput:
            return "Accessibility access is required so your Vision Pro can control this computer. Enable "
                   "the X server\u2019s XTEST extension to continue.";
    }
    return {};
}

}  // namespace quillbridge
