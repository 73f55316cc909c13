/*
 * Tests the update feed parser on hand-built RSS documents: one fully populated item, a table of
 * items that must be kept or dropped, and documents refused outright with a specific error.
 * feedWith, item and enclosure assemble the XML from valid defaults, so each case changes a single
 * field. Items left out are reported through an optional out-vector while the parse itself still
 * succeeds; whole-document failures come back as an error value instead of a list.
 */
#include "platform/linux/update/AppcastParser.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Base64.hpp"

namespace quillbridge {
namespace {

// Base64 of 64 bytes, the signature length the parser accepts; the 63-byte case below is refused.
const std::string signature = encodeBase64(Bytes(64, 7));

// Wraps the items in an RSS 2.0 channel that declares the namespace prefix the item elements and
// enclosure attributes use.
std::string feedWith(const std::string& items) {
    return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:quillbridge="https://mossharbor.com/xml-namespaces/quillbridge-update">
  <channel><title>Quillbridge Host</title>)" +
           items + "</channel></rss>";
}

// Builds one item; more defaults to a display version, and passing an empty string leaves it out,
// so the item carries only the version.
std::string item(
    const std::string& version, const std::string& enclosureAttributes,
    const std::string& more = "<quillbridge:shortVersionString>1.4.0</quillbridge:shortVersionString>") {
    return "<item><title>Version</title><quillbridge:version>" + version + "</quillbridge:version>" + more +
           "<enclosure " + enclosureAttributes + "/></item>";
}

// Builds the enclosure attributes; each parameter defaults to a valid value, so a case overrides
// only the field it tests.
std::string enclosure(const std::string& url = "https://example.org/q_1.4.0_amd64.deb",
                      const std::string& length = "1234", const std::string& sig = signature) {
    return "url=\"" + url + "\" length=\"" + length +
           "\" type=\"application/vnd.debian.binary-package\" "
           "quillbridge:edSignature=\"" +
           sig + "\"";
}

TEST(AppcastParserTest, ReadsAnItemWithEveryField) {
    // The display version is padded with spaces and the notes sit in CDATA holding markup and a
    // bare ampersand; the expectations show the version trimmed and the CDATA text kept as
    // written.
    const auto parsed = AppcastParser::parse(
        feedWith(item("412", enclosure(),
                      "<quillbridge:shortVersionString> 1.4.0 </quillbridge:shortVersionString>"
                      "<description><![CDATA[<p>Faster & <b>better</b></p>]]></description>")));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    const auto& found = parsed->front();
    EXPECT_EQ(found.versionString, "412");
    EXPECT_EQ(found.displayVersionString, "1.4.0");
    EXPECT_EQ(found.releaseNotes, "<p>Faster & <b>better</b></p>");
    EXPECT_EQ(found.downloadURL, "https://example.org/q_1.4.0_amd64.deb");
    EXPECT_EQ(found.length, 1234u);
    // The signature attribute comes back decoded to the raw 64 bytes.
    EXPECT_EQ(found.edSignature, Bytes(64, 7));
}

TEST(AppcastParserTest, LeavesOutItemsThatCannotBeInstalledSafely) {
    struct Case {
        const char* name;
        std::string item;
        bool kept;
    };
    // Each case is one item in an otherwise valid feed; kept says whether it survives the parse.
    const std::vector<Case> cases = {
        {"valid", item("1", enclosure()), true},
        {"no display version: the version stands in", item("7", enclosure(), ""), true},
        {"no version", item("", enclosure()), false},
        {"no enclosure", "<item><quillbridge:version>3</quillbridge:version></item>", false},
        {"plain http package", item("1", enclosure("http://example.org/a.deb")), false},
        {"no host", item("1", enclosure("https:///a.deb")), false},
        {"zero length", item("1", enclosure({"https://example.org/a.deb"}, "0")), false},
        {"negative length", item("1", enclosure({"https://example.org/a.deb"}, "-5")), false},
        {"length with text", item("1", enclosure({"https://example.org/a.deb"}, "12kB")), false},
        // How long a package may be is the updater's rule: it refuses such an offer with a message.
        {"length beyond any update's bound",
         item("1", enclosure({"https://example.org/a.deb"}, "2147483648")), true},
        {"length overflowing", item("1", enclosure({"https://example.org/a.deb"}, "99999999999999999999999")),
         false},
        {"signature of 63 bytes",
         item("1", enclosure({"https://example.org/a.deb"}, "10", encodeBase64(Bytes(63, 1)))), false},
        {"signature not Base64", item("1", enclosure({"https://example.org/a.deb"}, "10", "!!!")), false},
        {"signature missing", item("1", "url=\"https://example.org/a.deb\" length=\"10\""), false},
    };
    for (const auto& entry : cases) {
        std::vector<AppcastDroppedItem> dropped;
        // Passing the dropped vector asks for a report of each item left out; the parse succeeds
        // in every case.
        const auto parsed = AppcastParser::parse(feedWith(entry.item), &dropped);
        ASSERT_TRUE(parsed) << entry.name;
        EXPECT_EQ(parsed->size(), entry.kept ? 1u : 0u) << entry.name;
        EXPECT_EQ(dropped.size(), entry.kept ? 0u : 1u) << entry.name << ": each item left out is reported";
    }
}

TEST(AppcastParserTest, RefusesDocumentsThatAreNotAFeed) {
    struct Case {
        const char* name;
        std::string document;
        AppcastError error;
    };
    // The unclosed case cuts the feed after 200 characters, mid-document; a DOCTYPE declaring
    // entities is refused as malformed; the too-large case pads exactly maximumFeedLength spaces
    // inside the wrapper, so the whole document exceeds the bound.
    const std::vector<Case> cases = {
        {"empty", "", AppcastError::malformed},
        {"not XML", "{\"version\": 1}", AppcastError::malformed},
        {"unclosed", feedWith(item("1", enclosure())).substr(0, 200), AppcastError::malformed},
        {"another root", "<feed><channel/></feed>", AppcastError::notAFeed},
        {"no channel", "<rss version=\"2.0\"><item/></rss>", AppcastError::notAFeed},
        {"document type with entities",
         "<!DOCTYPE rss [<!ENTITY a \"aaaa\">]><rss><channel><title>&a;</title></channel></rss>",
         AppcastError::malformed},
        {"too large", feedWith(std::string(AppcastParser::maximumFeedLength, ' ')), AppcastError::tooLarge},
    };
    for (const auto& entry : cases) {
        const auto parsed = AppcastParser::parse(entry.document);
        ASSERT_FALSE(parsed) << entry.name;
        // error() carries the reason the document was refused.
        EXPECT_EQ(parsed.error(), entry.error) << entry.name;
    }
    // A channel without items is a valid, empty result rather than an error.
    const auto empty = AppcastParser::parse(feedWith(""));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace quillbridge
