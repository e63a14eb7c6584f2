/*
 * Tests the two checks on finished workbook archives with inputs made on the spot. One table feeds
 * pairs of head and tail text straight to xml_document_complete. The other writes whole archives
 * into a scratch folder and compares the fault text that check_workbook_archive gives. Those
 * archives come either from the workbook writer, used as they are or cut or altered, or from
 * stored_zip, which records sizes and checksums that match whatever parts it is given, so that
 * only the completeness of the XML is left to fail.
 */
#include "report/zip_check.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "report/atomic_file.h"
#include "report/xlsx.h"
#include "testing/test_support.h"

namespace vestara {
namespace {

using testing_support::read_file;
using testing_support::ScratchFolder;
using testing_support::write_file;

// Zip fields are little-endian, so the low byte goes first: 0x1234 is appended as 34 12. Bits
// above the lowest 16 are dropped.
void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

// The low half goes first, so the signature 0x04034b50 comes out as 50 4b 03 04, the "PK" that
// opens an entry.
void put32(std::string& out, unsigned long v) {
    put16(out, static_cast<unsigned>(v & 0xffff));
    put16(out, static_cast<unsigned>(v >> 16));
}

// A zip archive of stored entries, each with its true size and CRC-32: the shape a writer
// leaves when its scratch data went missing before it was packed.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string body;
    std::string directory;
    for (const auto& [name, data] : entries) {
        const unsigned long crc =
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        // Taken before the local header is appended. The entries start at byte 0 of the archive,
        // so this is the file offset the directory entry must record.
        const std::size_t offset = body.size();
        put32(body, 0x04034b50);
        put16(body, 20);
        put16(body, 0);
        put16(body, 0);  // stored
        put32(body, 0);  // time and date
        put32(body, crc);
        // A stored entry is not compressed, so its packed and unpacked sizes are the same number.
        put32(body, data.size());
        put32(body, data.size());
        put16(body, static_cast<unsigned>(name.size()));
        put16(body, 0);
        body += name + data;

        put32(directory, 0x02014b50);
        put16(directory, 20);
        put16(directory, 20);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, data.size());
        put32(directory, data.size());
        put16(directory, static_cast<unsigned>(name.size()));
        put32(directory, 0);  // extra and comment lengths
        put32(directory, 0);  // disk, internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, offset);
        directory += name;
    }
    std::string out = body + directory;
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, static_cast<unsigned>(entries.size()));
    put16(out, static_cast<unsigned>(entries.size()));
    put32(out, directory.size());
    // The directory follows the last entry directly, so the length of all entries is also the
    // offset at which it starts.
    put32(out, body.size());
    put16(out, 0);
    return out;
}

const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

TEST(XmlDocumentComplete, OnlyADocumentThatEndsItsRootElement) {
    // The 5000 filler characters keep the first and last 1024 bytes from overlapping, so the
    // root's start tag is seen only in the head and its end tag only in the tail. Bytes 2000 to
    // 3023 are all filler, which gives the last case a tail without any tag.
    const std::string long_sheet = declaration + "<worksheet a=\"1\"><sheetData>" +
                                   std::string(5000, 'x') + "</sheetData></worksheet>\n";
    const struct {
        std::string head;
        std::string tail;
        bool complete;
    } cases[] = {
        {declaration + "<sst count=\"1\"><si><t>a</t></si></sst>",
         declaration + "<sst count=\"1\"><si><t>a</t></si></sst>", true},
        {"<Types><Default/></Types>\n", "<Types><Default/></Types>\n", true},
        {declaration + "<sst count=\"0\"/>", declaration + "<sst count=\"0\"/>", true},
        {long_sheet.substr(0, 1024), long_sheet.substr(long_sheet.size() - 1024), true},
        {"", "", false},
        {declaration, declaration, false},
        {declaration + "<worksheet><sheetData>", declaration + "<worksheet><sheetData>", false},
        {declaration + "<worksheet></sheetData></works",
         declaration + "<worksheet></sheetData></works", false},
        // The end tag of another element is not the end of the document.
        {declaration + "<sst><si></si>", declaration + "<sst><si></si>", false},
        {long_sheet.substr(0, 1024), long_sheet.substr(2000, 1024), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xml_document_complete(c.head, c.tail), c.complete) << c.tail;
    }
}

TEST(CheckWorkbookArchive, FindsTheFirstFault) {
    ScratchFolder scratch{"vestara-zip"};
    const std::string good_path = (scratch.path / "good.xlsx").string();
    write_workbook(check_output_file(good_path),
                   {{"Mar 15, 2022", 900, 300, "Track A", "", 300, 600, ""}}, std::nullopt);
    const std::string good = read_file(good_path);
    // The cases below cut and alter this archive, so the test stops here if the writer left next
    // to nothing.
    ASSERT_GT(good.size(), 1000u);
    const std::vector<std::string> parts = {"xl/worksheets/sheet1.xml", "xl/styles.xml"};

    std::string flipped = good;
    // The entry name is 24 characters long, so 30 past its start is the seventh byte after the
    // name. With no extra field in the header, that byte belongs to the packed data.
    const std::size_t sheet_data = good.find("xl/worksheets/sheet1.xml") + 30;
    // XOR with a value other than zero is sure to change the byte, while the archive keeps its
    // length and layout.
    flipped[sheet_data] = static_cast<char>(flipped[sheet_data] ^ 0x55);

    const std::string sheet = declaration + "<worksheet><sheetData/></worksheet>";
    // The empty "bin" entry passes because only XML parts must be complete. In the last case the
    // first part is whole, so the fault has to name the second, whose text stops at "</workshe".
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> required;
        std::string fault;
    } cases[] = {
        {"the library's workbook", good, parts, ""},
        {"an entry the workbook must have", good, {"xl/missing.xml"}, "xl/missing.xml is missing"},
        {"cut in half", good.substr(0, good.size() / 2), parts, "has no zip directory"},
        {"empty file", "", parts, "has no zip directory"},
        {"a flipped byte", flipped, parts, "xl/worksheets/sheet1.xml is damaged"},
        {"complete stored parts",
         stored_zip({{"xl/worksheets/sheet1.xml", sheet}, {"bin", ""}}),
         {"xl/worksheets/sheet1.xml"},
         ""},
        {"a part left empty",
         stored_zip({{"xl/worksheets/sheet1.xml", ""}}),
         {},
         "xl/worksheets/sheet1.xml is incomplete"},
        {"a part cut short",
         stored_zip({{"_rels/.rels", sheet}, {"xl/styles.xml", sheet.substr(0, sheet.size() - 3)}}),
         {},
         "xl/styles.xml is incomplete"},
    };
    for (const auto& c : cases) {
        // The cases share one path; write_file truncates it, so nothing of a longer earlier
        // archive remains.
        const std::string path = (scratch.path / "case.zip").string();
        write_file(path, c.bytes);
        EXPECT_EQ(check_workbook_archive(path, c.required).fault, c.fault) << c.name;
    }
    EXPECT_GT(check_workbook_archive(good_path, parts).unpacked_bytes, good.size());
}

}  // namespace
}  // namespace vestara
